import { actionLabel, severityTag } from './labels';

describe('history action labels', () => {
  it.each([
    ['quarantine', 'Moved to quarantine'],
    ['clean', 'Cleaned'],
    ['kill', 'Stopped a process'],
    ['restore', 'Put back'],
    ['purge', 'Removed for good'],
    ['allow', 'allow'],
    ['constructor', 'constructor'],
    ['', ''],
  ])('%j reads %j', (type, want) => {
    expect(actionLabel(type)).toBe(want);
  });
});

describe('severity tags', () => {
  it.each([
    ['critical', { label: 'Critical', tone: 'danger' }],
    ['CRITICAL', { label: 'Critical', tone: 'danger' }],
    ['HIGH', { label: 'High', tone: 'danger' }],
    ['warning', { label: 'Warning', tone: 'warning' }],
    ['INFO', { label: 'Info', tone: 'plain' }],
    ['medium', null],
    ['', null],
    ['__proto__', null],
  ])('%j', (sev, want) => {
    expect(severityTag(sev)).toEqual(want);
  });
});
