import { toUpdateInfo } from './records';
import { updateRow, withFolder, withoutFolder } from './settings';

describe('watched folder changes', () => {
  it.each([
    ['adds a new folder', ['/a'], '/b', 'linux', ['/a', '/b']],
    ['sends nothing for a folder already watched', ['/a', '/b'], '/b', 'linux', null],
    ['tells case apart on Linux', ['/a/Code'], '/a/code', 'linux', ['/a/Code', '/a/code']],
    ['not on Windows', ['C:\\Code'], 'c:\\code', 'windows', null],
    ['sends nothing for an empty answer', ['/a'], '', 'linux', null],
  ])('%s', (_, roots, folder, os, want) => {
    expect(withFolder(roots, folder, os)).toEqual(want);
  });

  it.each([
    ['removes the last folder as an empty list', ['/a'], '/a', 'linux', []],
    ['keeps the others in order', ['/a', '/b', '/c'], '/b', 'linux', ['/a', '/c']],
    ['sends nothing for a folder already gone', ['/a'], '/b', 'linux', null],
  ])('%s', (_, roots, folder, os, want) => {
    expect(withoutFolder(roots, folder, os)).toEqual(want);
  });
});

describe('update row', () => {
  it.each([
    ['available and installable', { state: 'available', can_install: true }, { error: false, install: true, download: false, check: true }],
    ['available, not installable', { state: 'available', can_install: false }, { error: false, install: false, download: true, check: true }],
    ['up to date', { state: 'up-to-date', can_install: true }, { error: false, install: false, download: false, check: true }],
    ['an error', { state: 'error' }, { error: true, install: false, download: false, check: true }],
    ['off', { state: 'off', can_install: true }, { error: false, install: false, download: false, check: false }],
  ])('%s', (_, info, want) => {
    expect(updateRow(toUpdateInfo(info))).toEqual(want);
  });
});
