import { useState, type ReactNode } from 'react';
import { useApp } from '../app/context';
import { useRunner } from '../app/useRunner';
import { Chart } from '../components/Chart';
import { Gauge } from '../components/Gauge';
import { Shield, Spinner } from '../components/icons';
import { ScanButton } from '../components/MainButton';
import { Radar } from '../components/Radar';
import { hasActivity } from '../lib/chart';
import { insight } from '../lib/insights';
import { inTab, liveEmpty, liveTabs, liveTag, liveTarget, liveText, type LiveTab } from '../lib/live';
import { compact, grouped } from '../lib/numbers';
import { nextSort, projectRisk, projectStatus, riskTone, sortProjects, type SortOrder } from '../lib/projects';
import type { Decision } from '../lib/records';
import { confirmHint, needsConfirmation, type RunnerView } from '../lib/runner';
import { gaugeTone, score } from '../lib/score';
import { condition, headline } from '../lib/status';
import { eventTime, freshness, sinceFullCheck } from '../lib/times';

function Card({ title, right, children, className = '' }: { title: string; right?: ReactNode; children: ReactNode; className?: string }) {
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

function Banner() {
  const { state, model, location } = useApp();
  if (state.Connected) return null;
  const line = model.starting
    ? 'QuorValith is starting up. This takes a moment.'
    : model.startReady
      ? "QuorValith isn't running, so nothing is being checked. Use Start protection at the top right to turn it back on."
      : 'QuorValith is getting ready…';
  return (
    <div role="status" className="rounded-xl border border-warn/40 bg-warn/10 p-4">
      <p className="font-semibold text-warn">Protection is off</p>
      <p className="mt-1 text-sm">{line}</p>
      {location.temporary && location.message && <p className="mt-1 text-sm text-muted">{location.message}</p>}
    </div>
  );
}

function DecisionCard({ d }: { d: Decision }) {
  const { api } = useApp();
  const [view, runner] = useRunner();
  const any = d.options.length === 0;
  const answer = (a: string) => void runner.run(a, () => api.decide(d.id, a), { confirm: needsConfirmation('Decide', [d.id, a]) });
  return (
    <div className="rounded-xl border border-danger/40 bg-danger/5 p-4" data-decision={d.id}>
      <p className="font-semibold">{d.title}</p>
      <p className="mt-1 break-all font-mono text-xs text-muted">{d.path}</p>
      <p className="mt-2 text-sm">{d.question}</p>
      <div className="mt-3 flex items-center gap-2">
        {(any || d.options.includes('delete')) && (
          <button type="button" className="btn-danger" disabled={view.busy} onClick={() => answer('delete')}>
            Remove it
          </button>
        )}
        {(any || d.options.includes('keep')) && (
          <button type="button" className="btn" disabled={view.busy} onClick={() => answer('keep')}>
            Keep it
          </button>
        )}
        {view.busy && (
          <span role="status" className="flex items-center gap-2 text-sm text-muted">
            <Spinner /> {view.hint ? confirmHint : ''}
          </span>
        )}
      </div>
      {view.error && <p role="alert" className="mt-2 text-sm text-danger">{view.error}</p>}
    </div>
  );
}

function Fact({ name, value }: { name: string; value: string }) {
  return (
    <div className="flex justify-between gap-3 border-b border-line/60 py-1.5 text-sm last:border-0">
      <dt className="text-muted">{name}</dt>
      <dd data-fact={name}>{value}</dd>
    </div>
  );
}

function Counter({ name, value, unit }: { name: string; value: string; unit?: string }) {
  return (
    <div className="rounded-lg border border-line p-3">
      <p className="text-xl font-semibold" data-counter={name}>
        {value}
        {unit && <span className="ml-0.5 text-sm text-muted">{unit}</span>}
      </p>
      <p className="text-xs text-muted">{name}</p>
    </div>
  );
}

function Health({ scanView, onScan }: { scanView: RunnerView; onScan: () => void }) {
  const { state, busy, activity, now } = useApp();
  const st = state.Status;
  const c = condition(state);
  const nowS = now.getTime() / 1000;
  const h = headline(state, busy, now);
  const v = score(state, nowS);
  const since = sinceFullCheck(st.last_full, nowS);
  const on = state.Connected;
  const dash = '—';
  const fresh = freshness(st.iocs_version, activity.days.filter((d) => d.iocs_updated).map((d) => d.day), now);
  const threatList = !on || !st.iocs_version
    ? dash
    : st.attention.includes('iocs_stale')
      ? 'Out of date'
      : fresh
        ? `Updated ${fresh}`
        : 'Up to date';
  const alerts = c.toReview > 0 ? `${grouped(c.toReview)} to review` : c.severeFindings > 0 ? 'Reviewed, not fixed' : 'None';
  return (
    <Card title="Protection health" right={<ScanButton label="Run full check" view={scanView} onScan={onScan} />}>
      <div className="flex items-center gap-4">
        <Shield picture={h.picture} />
        <div className="min-w-0">
          <p className="text-lg font-semibold" data-headline>
            {h.title}
          </p>
          <p className="truncate text-sm text-muted">{h.line}</p>
        </div>
      </div>
      {scanView.error && !scanView.busy && <p role="alert" className="mt-2 text-sm text-danger">{scanView.error}</p>}
      <div className="mt-4 grid grid-cols-[1fr_auto_1fr] items-center gap-4">
        <div className="grid gap-2">
          <Counter name="Projects watched" value={grouped(st.repos)} />
          <Counter name="Files today" value={compact(activity.files_today)} />
          <Counter name="Since full check" value={since ? String(since.value) : dash} unit={since?.unit} />
        </div>
        <Gauge score={v} tone={gaugeTone(state, v)} />
        <dl>
          <Fact name="Guard" value={!on ? 'Stopped' : c.paused ? 'Paused' : 'Running'} />
          <Fact name="Threat list" value={threatList} />
          <Fact name="Real-time watch" value={!on ? dash : st.realtime && st.realtime !== 'off' ? 'On' : 'Off'} />
          <Fact name="Network block" value={!on ? dash : st.firewall_state === 'active' ? 'Active' : 'Off'} />
          <Fact name="Alerts" value={!on ? dash : alerts} />
          <Fact name="Editor hardening" value={!on ? dash : st.editors.every((e) => e === 'off') ? 'On' : 'Off'} />
        </dl>
      </div>
    </Card>
  );
}

function ActivityCard() {
  const { state, activity, history, now, api, open } = useApp();
  const [view, runner] = useRunner();
  const line = insight(state, activity, history, now);
  const active = hasActivity(activity.days);
  return (
    <Card
      title="Activity"
      right={
        active && (
          <>
            <span className="flex items-center gap-1 text-xs text-muted">
              <span className="h-2 w-2 rounded-full bg-accent" /> Files checked
            </span>
            <span className="flex items-center gap-1 text-xs text-muted">
              <span className="h-2 w-2 rounded-full bg-danger" /> Threats stopped
            </span>
            <span className="text-xs text-muted">7 days</span>
          </>
        )
      }
    >
      {active ? <Chart days={activity.days} /> : <p className="py-6 text-center text-sm text-muted">Activity shows up here as QuorValith checks your projects.</p>}
      {line && (
        <p className="mt-3 text-sm" data-insight>
          {line.text}{' '}
          {line.link && (
            <button
              type="button"
              className="text-accent underline-offset-2 hover:underline"
              disabled={view.busy}
              onClick={() => {
                const target = line.link!.target;
                if (target === 'resume') void runner.run('resume', () => api.resume());
                else open(target);
              }}
            >
              {line.link.label}
            </button>
          )}
        </p>
      )}
      {view.error && <p role="alert" className="mt-1 text-sm text-danger">{view.error}</p>}
    </Card>
  );
}

const bars = 10;
const riskClass = { ok: 'bg-accent', warn: 'bg-warn', bad: 'bg-danger' };

function ProjectsCard() {
  const { state, activity, now, open } = useApp();
  const [order, setOrder] = useState<SortOrder>('Risk');
  const severe = condition(state).severeFindings > 0;
  const list = sortProjects(activity.projects, order, severe).slice(0, 4);
  return (
    <Card
      title="Watched projects"
      right={
        <button type="button" className="text-xs text-muted hover:text-fg" onClick={() => setOrder(nextSort(order))}>
          Sort: {order} ▾
        </button>
      }
    >
      {list.length === 0 ? (
        <p className="py-4 text-center text-sm text-muted">Projects show up here as QuorValith finds them.</p>
      ) : (
        <table className="w-full text-sm">
          <thead>
            <tr className="text-left text-xs text-muted">
              <th className="font-normal">Project</th>
              <th className="font-normal">Risk</th>
              <th className="font-normal">Status</th>
              <th className="font-normal">Last</th>
            </tr>
          </thead>
          <tbody>
            {list.map((p) => {
              const risk = projectRisk(p, severe);
              const status = projectStatus(p);
              return (
                <tr key={p.path} className="cursor-pointer hover:bg-line/30" onClick={() => open('projects', p.path)}>
                  <td className="max-w-[10rem] truncate py-1.5" title={p.path}>
                    {p.name || p.path}
                  </td>
                  <td>
                    <span className="flex gap-px" data-risk={risk}>
                      {Array.from({ length: bars }, (_, i) => (
                        <span key={i} className={`h-3 w-1 rounded-sm ${i < risk ? riskClass[riskTone(risk)] : 'bg-line'}`} />
                      ))}
                    </span>
                  </td>
                  <td title={status.hint || undefined}>{status.label}</td>
                  <td className="text-xs text-muted">{p.last_check > 0 ? eventTime(p.last_check, now) : '—'}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </Card>
  );
}

function LiveCard() {
  const { activity, now, open } = useApp();
  const [tab, setTab] = useState<LiveTab>('All');
  const events = activity.recent.filter((e) => inTab(e, tab)).slice(0, 3);
  return (
    <Card title="Live activity">
      <Radar projects={activity.projects} />
      <div role="tablist" className="mt-3 flex gap-1">
        {liveTabs.map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            aria-selected={t === tab}
            className={`rounded px-2 py-1 text-xs ${t === tab ? 'bg-accent/15 text-fg' : 'text-muted hover:text-fg'}`}
            onClick={() => setTab(t)}
          >
            {t}
          </button>
        ))}
      </div>
      {events.length === 0 ? (
        <p className="py-3 text-sm text-muted">{liveEmpty(tab)}</p>
      ) : (
        <ul className="mt-2">
          {events.map((e, i) => (
            <li key={i}>
              <button
                type="button"
                className="flex w-full items-center gap-2 rounded px-1 py-1.5 text-left text-sm hover:bg-line/30"
                onClick={() => open(liveTarget(e), liveTarget(e) === 'projects' ? e.path : '')}
              >
                <span className="w-14 shrink-0 text-xs text-muted">{e.ts > 0 ? eventTime(e.ts, now) : ''}</span>
                <span className="min-w-0 flex-1 truncate">{liveText(e)}</span>
                <span className="rounded bg-line/60 px-1.5 py-0.5 text-[10px]">{liveTag(e)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

export function Overview({ scanView, onScan }: { scanView: RunnerView; onScan: () => void }) {
  const { state } = useApp();
  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-4">
      <Banner />
      {state.Decisions.map((d) => (
        <DecisionCard key={d.id} d={d} />
      ))}
      {state.LastError && (
        <p role="alert" className="text-sm text-danger">
          {state.LastError}
        </p>
      )}
      <Health scanView={scanView} onScan={onScan} />
      <ActivityCard />
      <div className="grid grid-cols-2 gap-4">
        <ProjectsCard />
        <LiveCard />
      </div>
    </div>
  );
}
