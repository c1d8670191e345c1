import { severityTag } from '../lib/labels';

const tones = {
  danger: 'bg-danger/15 text-danger',
  warning: 'bg-warn/15 text-warn',
  plain: 'bg-line/60 text-muted',
};

export function Tag({ text, tone = 'plain' }: { text: string; tone?: keyof typeof tones }) {
  return <span className={`whitespace-nowrap rounded px-1.5 py-0.5 text-[11px] font-medium ${tones[tone]}`}>{text}</span>;
}

// The tag of a severity; none for a severity without one.
export function SeverityTag({ severity }: { severity: string }) {
  const t = severityTag(severity);
  return t ? <Tag text={t.label} tone={t.tone} /> : null;
}
