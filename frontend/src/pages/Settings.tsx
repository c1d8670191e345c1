import { useCallback, useEffect, useState } from 'react';
import { useApp } from '../app/context';
import { useRunner } from '../app/useRunner';
import { Card, PageError } from '../components/Card';
import { ConfirmDialog, Outcome } from '../components/Dialog';
import { Spinner } from '../components/icons';
import { homeShort, shortenPath } from '../lib/paths';
import type { Settings as SettingsRecord, UpdateInfo } from '../lib/records';
import { appearanceChoices, downloadNote, notifyChoices, updateRow, withFolder, withoutFolder } from '../lib/settings';
import { versionLabel } from '../lib/version';

function Choices<T>({
  label,
  choices,
  value,
  disabled,
  onChoose,
}: {
  label: string;
  choices: readonly { value: T; label: string }[];
  value: T;
  disabled?: boolean;
  onChoose: (v: T) => void;
}) {
  return (
    <div role="radiogroup" aria-label={label} className="flex flex-col gap-1">
      {choices.map((c) => (
        <button
          key={c.label}
          type="button"
          role="radio"
          aria-checked={c.value === value}
          disabled={disabled}
          className="flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-line/30 disabled:opacity-60"
          onClick={() => c.value !== value && onChoose(c.value)}
        >
          <span className={`flex h-4 w-4 items-center justify-center rounded-full border ${c.value === value ? 'border-accent' : 'border-line'}`}>
            {c.value === value && <span className="h-2 w-2 rounded-full bg-accent" />}
          </span>
          {c.label}
        </button>
      ))}
    </div>
  );
}

function Notifications({ settings, reload, failed }: { settings: SettingsRecord; reload: () => Promise<void>; failed: (e: string) => void }) {
  const { api } = useApp();
  const [view, runner] = useRunner();
  const [shown, setShown] = useState(settings.notify_mode);
  useEffect(() => setShown(settings.notify_mode), [settings.notify_mode]);
  const choose = (mode: string) =>
    void runner.run(mode, async () => {
      const old = shown;
      setShown(mode);
      const e = await api.setNotifyMode(mode);
      failed(e);
      if (e) setShown(old);
      else await reload();
      return e;
    });
  return (
    <Card title="Notifications">
      <Choices
        label="Notifications"
        choices={notifyChoices.map((c) => ({ value: c.mode as string, label: c.label }))}
        value={shown}
        disabled={view.busy}
        onChoose={choose}
      />
    </Card>
  );
}

function Appearance() {
  const { appearance, setAppearance } = useApp();
  return (
    <Card title="Appearance">
      <Choices
        label="Appearance"
        choices={appearanceChoices.map((c) => ({ value: c.theme, label: c.label }))}
        value={appearance}
        onChoose={setAppearance}
      />
    </Card>
  );
}

function Folders({
  settings,
  reload,
  failed,
  setSettings,
}: {
  settings: SettingsRecord;
  reload: () => Promise<void>;
  failed: (e: string) => void;
  setSettings: (s: SettingsRecord) => void;
}) {
  const { api, rt } = useApp();
  const [view, runner] = useRunner();
  const os = rt.os();

  // Every change starts from a fresh read of the settings; a change that changes nothing sends
  // nothing, anything else sends the whole new list.
  const change = (key: string, folder: () => Promise<string>, apply: (roots: string[], folder: string) => string[] | null) =>
    void runner.run(key, async (confirming) => {
      const f = await folder();
      if (!f) return '';
      const fresh = await api.settings();
      failed(fresh.error);
      if (fresh.error) return fresh.error;
      setSettings(fresh.value);
      const next = apply(fresh.value.scan_roots, f);
      if (next === null) return '';
      confirming();
      const e = await api.setScanRoots(next);
      failed(e);
      if (!e) await reload();
      return e;
    });
  const add = () => change('add', () => api.chooseFolder(), (roots, f) => withFolder(roots, f, os));
  const stop = (folder: string) => change(`stop:${folder}`, async () => folder, (roots, f) => withoutFolder(roots, f, os));

  const roots = settings.scan_roots;
  return (
    <Card
      title="Watched folders"
      right={
        <button type="button" className="btn" disabled={view.busy} onClick={add}>
          Add folder…
        </button>
      }
    >
      {roots.length === 0 ? (
        <div className="text-sm">
          <p>Your code folders are found automatically.</p>
          <p className="mt-1 text-muted">
            QuorValith looks for projects in your home folder. Add a folder to choose exactly which ones it watches.
          </p>
        </div>
      ) : (
        <ul className="flex flex-col gap-1">
          {roots.map((r) => (
            <li key={r} data-root={r} className="flex items-center gap-3 text-sm">
              <span className="min-w-0 flex-1 truncate font-mono text-xs" title={r}>
                {shortenPath(homeShort(r))}
              </span>
              <button type="button" className="btn-quiet" disabled={view.busy} onClick={() => stop(r)}>
                Stop watching
              </button>
            </li>
          ))}
        </ul>
      )}
      {view.busy && <Outcome view={view} className="mt-2" />}
    </Card>
  );
}

function StartAtLogin({ failed }: { failed: (e: string) => void }) {
  const { api } = useApp();
  const [on, setOn] = useState<boolean | null>(null);
  const [view, runner] = useRunner();
  useEffect(() => {
    let live = true;
    void api.startAtLogin().then((v) => live && setOn(v));
    return () => {
      live = false;
    };
  }, [api]);
  const flip = () => {
    if (on === null) return;
    void runner.run('login', async () => {
      setOn(!on);
      const e = await api.setStartAtLogin(!on);
      failed(e);
      if (e) setOn(on);
      return e;
    });
  };
  return (
    <div className="flex items-center gap-3 py-2 text-sm">
      <span id="login-label" className="flex-1">
        Start QuorValith when I sign in
      </span>
      <button
        type="button"
        role="switch"
        aria-checked={on === true}
        aria-labelledby="login-label"
        disabled={on === null || view.busy}
        className="flex items-center gap-2 disabled:opacity-60"
        onClick={flip}
      >
        <span className={`relative h-5 w-9 rounded-full transition-colors ${on ? 'bg-accent' : 'bg-line'}`}>
          <span className={`absolute top-0.5 h-4 w-4 rounded-full bg-white transition-all ${on ? 'left-[1.125rem]' : 'left-0.5'}`} />
        </span>
        <span className="w-7 text-xs text-muted">{on ? 'On' : 'Off'}</span>
      </button>
    </div>
  );
}

function VersionRow({ failed }: { failed: (e: string) => void }) {
  const { api, rt } = useApp();
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [view, runner] = useRunner();
  useEffect(() => {
    let live = true;
    void api.updateStatus().then((u) => live && setInfo(u));
    return () => {
      live = false;
    };
  }, [api]);
  const check = () =>
    void runner.run('check', async () => {
      setInfo(await api.checkForUpdates());
      return '';
    });
  const install = () =>
    void runner.run('install', async () => {
      const e = await api.installUpdate();
      failed(e);
      return e;
    });
  const row = info ? updateRow(info) : null;
  return (
    <div className="border-t border-line/60 py-2 text-sm" data-update={info?.state}>
      <div className="flex flex-wrap items-center gap-2">
        <span className="font-medium">{versionLabel(rt.flag('version'))}</span>
        {info?.message && <span className={row?.error ? 'text-danger' : 'text-muted'}>{info.message}</span>}
      </div>
      {row && (row.install || row.download || row.check) && (
        <div className="mt-2 flex flex-wrap items-center gap-2">
          {row.install && (
            <button type="button" className="btn-primary" disabled={view.busy} onClick={install}>
              {view.busy && view.key === 'install' ? (
                <span className="flex items-center gap-2">
                  <Spinner /> Installing…
                </span>
              ) : (
                'Install and restart'
              )}
            </button>
          )}
          {row.download && (
            <button type="button" className="btn-primary" onClick={() => void api.openDownloadPage()}>
              Download it
            </button>
          )}
          {row.check && (
            <button type="button" className="btn" disabled={view.busy} onClick={check}>
              {view.busy && view.key === 'check' ? (
                <span className="flex items-center gap-2">
                  <Spinner /> Check for updates
                </span>
              ) : (
                'Check for updates'
              )}
            </button>
          )}
        </div>
      )}
      {row?.download && <p className="mt-2 text-xs text-muted">{downloadNote}</p>}
    </div>
  );
}

function DangerZone({ failed }: { failed: (e: string) => void }) {
  const { api, removed } = useApp();
  const [asking, setAsking] = useState(false);
  const [view, runner] = useRunner();
  const uninstall = () =>
    void runner
      .run(
        'uninstall',
        async () => {
          const e = await api.uninstall();
          failed(e);
          return e;
        },
        { confirm: true },
      )
      .then((ok) => ok && removed());
  return (
    <Card title="Danger zone" className="border-danger/40">
      <div className="flex items-center gap-3">
        <p className="flex-1 text-sm">Uninstalling removes QuorValith's protection from this device.</p>
        <button type="button" className="btn-danger" disabled={view.busy} onClick={() => setAsking(true)}>
          Uninstall QuorValith
        </button>
      </div>
      {view.busy && <Outcome view={view} className="mt-2" />}
      {asking && (
        <ConfirmDialog
          title="Uninstall QuorValith?"
          text="This removes QuorValith's protection from this device. You can install it again later."
          action="Uninstall"
          onClose={() => setAsking(false)}
          onConfirm={uninstall}
        />
      )}
    </Card>
  );
}

export function Settings() {
  const { api } = useApp();
  const [settings, setSettings] = useState<SettingsRecord | null>(null);
  const [error, setError] = useState('');
  const reload = useCallback(async () => {
    const r = await api.settings();
    setError(r.error);
    if (!r.error) setSettings(r.value);
  }, [api]);
  useEffect(() => {
    void reload();
  }, [reload]);
  // The page's error line shows the last request's error, and clears when one succeeds.
  const failed = useCallback((e: string) => setError(e), []);

  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-4">
      <PageError text={error} />
      {settings && <Notifications settings={settings} reload={reload} failed={failed} />}
      <Appearance />
      {settings && <Folders settings={settings} reload={reload} failed={failed} setSettings={setSettings} />}
      <Card title="This app">
        <StartAtLogin failed={failed} />
        <VersionRow failed={failed} />
      </Card>
      <DangerZone failed={failed} />
    </div>
  );
}
