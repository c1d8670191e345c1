import type { ReactNode } from 'react';
import type { Fact } from '../lib/facts';

export function Card({ title, right, children, className = '' }: { title: string; right?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <section className={`rounded-xl border border-line bg-panel p-4 ${className}`} aria-label={title}>
      <div className="mb-3 flex items-center gap-2">
        <h2 className="text-sm font-semibold">{title}</h2>
        <div className="ml-auto flex items-center gap-2">{right}</div>
      </div>
      {children}
    </section>
  );
}

export function FactRow({ name, value }: Fact) {
  return (
    <div className="flex justify-between gap-3 border-b border-line/60 py-1.5 text-sm last:border-0">
      <dt className="text-muted">{name}</dt>
      <dd data-fact={name} className="text-right">
        {value}
      </dd>
    </div>
  );
}

export function Facts({ facts }: { facts: Fact[] }) {
  return (
    <dl>
      {facts.map((f) => (
        <FactRow key={f.name} {...f} />
      ))}
    </dl>
  );
}

// The error of a page's last request, at its top.
export function PageError({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p role="alert" className="mb-3 rounded-md border border-danger/40 bg-danger/10 px-3 py-2 text-sm text-danger">
      {text}
    </p>
  );
}
