import { useEffect, useState, type ReactNode } from 'react';
import type { WindowStyle } from '../bridge/adapter';
import { useApp } from '../app/context';

// The window's own frame: rounded or square border, none for the native frame or when maximised.
export function useMaximised(): boolean {
  const { rt } = useApp();
  const [max, setMax] = useState(false);
  useEffect(() => {
    let live = true;
    const ask = () =>
      rt.window('isMaximised').then(
        (v) => live && setMax(v === true),
        () => {},
      );
    void ask();
    window.addEventListener('resize', ask);
    return () => {
      live = false;
      window.removeEventListener('resize', ask);
    };
  }, [rt]);
  return max;
}

export function Frame({ children }: { children: ReactNode }) {
  const { api } = useApp();
  const [style, setStyle] = useState<WindowStyle>('square');
  const maximised = useMaximised();
  useEffect(() => {
    let live = true;
    void api.windowStyle().then((s) => live && setStyle(s));
    return () => {
      live = false;
    };
  }, [api]);
  const border = maximised || style === 'native' ? '' : style === 'rounded' ? 'border border-line rounded-[12px]' : 'border border-line';
  return (
    <div data-frame={maximised ? 'maximised' : style} className={`flex h-screen w-screen flex-col overflow-hidden bg-bg text-fg ${border}`}>
      {children}
    </div>
  );
}
