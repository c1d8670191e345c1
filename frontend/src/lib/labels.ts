// Words for the guard's codes: history actions and severities.

const actions = new Map([
  ['quarantine', 'Moved to quarantine'],
  ['clean', 'Cleaned'],
  ['kill', 'Stopped a process'],
  ['restore', 'Put back'],
  ['purge', 'Removed for good'],
]);

// The label of a history entry's action; an unknown type is shown as it is.
export function actionLabel(type: string): string {
  return actions.get(type) ?? type;
}

export type SeverityTone = 'danger' | 'warning' | 'plain';

export interface SeverityTag {
  label: string;
  tone: SeverityTone;
}

const severities = new Map<string, SeverityTag>([
  ['critical', { label: 'Critical', tone: 'danger' }],
  ['high', { label: 'High', tone: 'danger' }],
  ['warning', { label: 'Warning', tone: 'warning' }],
  ['info', { label: 'Info', tone: 'plain' }],
]);

// The tag of a severity, null for one without a tag. The guard writes severities in capitals
// ("HIGH"), so case does not matter.
export function severityTag(severity: string): SeverityTag | null {
  return severities.get(severity.toLowerCase()) ?? null;
}
