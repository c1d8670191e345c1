import { useState } from 'react';
import { useApp } from '../app/context';
import { useRunner } from '../app/useRunner';
import { Card, FactRow } from '../components/Card';
import { Chart } from '../components/Chart';
import { Gauge } from '../components/Gauge';
import { Shield, Spinner } from '../components/icons';
import { LiveList } from '../components/LiveList';
import { ScanButton } from '../components/MainButton';
import { Radar } from '../components/Radar';
import { RiskBars } from '../components/RiskBars';
import { hasActivity } from '../lib/chart';
import { insight } from '../lib/insights';
import { compact, grouped } from '../lib/numbers';
import { nextSort, projectRisk, projectStatus, sortProjects, type SortOrder } from '../lib/projects';
import type { Decision } from '../lib/records';
import { confirmHint, needsConfirmation, type RunnerView } from '../lib/runner';
import { gaugeTone, score } from '../lib/score';
import { condition, headline } from '../lib/status';
import { eventTime, freshness, sinceFullCheck } from '../lib/times';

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
          <FactRow name="Guard" value={!on ? 'Stopped' : c.paused ? 'Paused' : 'Running'} />
          <FactRow name="Threat list" value={threatList} />
          <FactRow name="Real-time watch" value={!on ? dash : st.realtime && st.realtime !== 'off' ? 'On' : 'Off'} />
          <FactRow name="Network block" value={!on ? dash : st.firewall_state === 'active' ? 'Active' : 'Off'} />
          <FactRow name="Alerts" value={!on ? dash : alerts} />
          <FactRow name="Editor hardening" value={!on ? dash : st.editors.every((e) => e === 'off') ? 'On' : 'Off'} />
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
                    <RiskBars risk={risk} />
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
  const { activity } = useApp();
  return (
    <Card title="Live activity">
      <Radar projects={activity.projects} />
      <LiveList limit={3} />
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
