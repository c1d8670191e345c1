import type { ReactNode, SVGProps } from 'react';

type Props = SVGProps<SVGSVGElement> & { size?: number };

function Icon({ size = 18, children, ...rest }: Props & { children: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      {...rest}
    >
      {children}
    </svg>
  );
}

const paths: Record<string, ReactNode> = {
  overview: <path d="M3 12l9-8 9 8M5 10v10h14V10" />,
  projects: <path d="M3 6h7l2 2h9v11H3z" />,
  alerts: <path d="M12 3l10 18H2zM12 10v5M12 18v.5" />,
  quarantine: <path d="M4 8h16v12H4zM2 4h20v4H2zM10 12h4" />,
  guard: <path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z" />,
  threats: <path d="M4 5h16M4 10h16M4 15h10M4 20h7" />,
  settings: <path d="M12 9a3 3 0 100 6 3 3 0 000-6zM4 12h2M18 12h2M12 4v2M12 18v2M6.3 6.3l1.4 1.4M16.3 16.3l1.4 1.4M6.3 17.7l1.4-1.4M16.3 7.7l1.4-1.4" />,
  file: <path d="M6 3h8l4 4v14H6zM14 3v4h4" />,
  search: <path d="M11 4a7 7 0 100 14 7 7 0 000-14zM20 20l-4-4" />,
  bell: <path d="M6 16V11a6 6 0 0112 0v5l2 2H4zM10 20a2 2 0 004 0" />,
  sun: <path d="M12 8a4 4 0 100 8 4 4 0 000-8zM12 2v2M12 20v2M2 12h2M20 12h2M5 5l1.5 1.5M17.5 17.5L19 19M5 19l1.5-1.5M17.5 6.5L19 5" />,
  moon: <path d="M20 14A8 8 0 1110 4a6 6 0 0010 10z" />,
  pause: <path d="M8 5v14M16 5v14" />,
  play: <path d="M7 4l13 8-13 8z" />,
  back: <path d="M15 5l-7 7 7 7" />,
  minimise: <path d="M5 12h14" />,
  maximise: <path d="M5 5h14v14H5z" />,
  restore: <path d="M8 8h11v11H8zM5 16V5h11" />,
  close: <path d="M6 6l12 12M18 6L6 18" />,
  device: <path d="M3 5h18v11H3zM8 20h8M12 16v4" />,
};

export type IconName = keyof typeof paths;

export function Glyph({ name, ...rest }: Props & { name: IconName }) {
  return <Icon {...rest}>{paths[name]}</Icon>;
}

export function Spinner({ size = 14 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" className="animate-spin" aria-hidden="true">
      <circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" strokeOpacity="0.25" strokeWidth="3" />
      <path d="M21 12a9 9 0 00-9-9" fill="none" stroke="currentColor" strokeWidth="3" strokeLinecap="round" />
    </svg>
  );
}

const shieldTone: Record<string, string> = {
  threat: 'text-danger',
  disconnected: 'text-muted',
  quarantining: 'text-warn',
  updating: 'text-info',
  scanning: 'text-info',
  paused: 'text-warn',
  attention: 'text-warn',
  protected: 'text-accent',
};

// The shield picture for each headline state.
export function Shield({ picture, size = 56 }: { picture: string; size?: number }) {
  const mark: Record<string, ReactNode> = {
    threat: <path d="M12 8v5M12 16v.5" />,
    disconnected: <path d="M9 10l6 6M15 10l-6 6" />,
    quarantining: <path d="M8 11h8v6H8zM10 11V9a2 2 0 014 0v2" />,
    updating: <path d="M12 8v6M9 11l3 3 3-3" />,
    scanning: <path d="M10.5 9a2.5 2.5 0 100 5 2.5 2.5 0 000-5zM12.5 13.5L15 16" />,
    paused: <path d="M10 9v6M14 9v6" />,
    attention: <path d="M12 8v5M12 16v.5" />,
    protected: <path d="M8.5 12.5l2.5 2.5 4.5-5" />,
  };
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
      className={`${shieldTone[picture] ?? 'text-accent'} ${picture === 'scanning' || picture === 'updating' ? 'animate-pulse' : ''}`}
      data-picture={picture}
      aria-hidden="true"
    >
      <path d="M12 2.5l8 3v6.5c0 5-3.5 8.5-8 9.5-4.5-1-8-4.5-8-9.5V5.5z" />
      {mark[picture]}
    </svg>
  );
}
