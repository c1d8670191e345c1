import { memo, useEffect, useMemo, useRef, useState } from 'react';
import type { Answer } from '../bridge/adapter';
import { useApp } from '../app/context';
import type { ViewedFile } from '../app/controller';
import { PageError } from '../components/Card';
import { Glyph } from '../components/icons';
import { Visible } from '../components/Visible';
import { pageTitles } from '../lib/nav';
import { baseName, folderOf, homeShort, shortenPath } from '../lib/paths';
import type { FilePreview } from '../lib/records';
import { body, emptyFile, flaggedText, gapText, sizeText, type Row } from '../lib/viewer';

export const folderRoom = 64;

const LineRow = memo(function LineRow({ n, text, flagged, current }: { n: number; text: string; flagged: boolean; current: boolean }) {
  const tone = current ? 'bg-danger/25 outline outline-1 outline-danger' : flagged ? 'bg-danger/10' : '';
  return (
    // The number sits in the row's padding, so a long line is laid out once, as plain block text.
    <div data-line={n} data-flagged={flagged || undefined} aria-current={current || undefined} className={`relative pl-16 ${tone}`}>
      <span className={`absolute left-0 w-14 select-none pr-2 text-right ${flagged ? 'text-danger' : 'text-muted'}`}>{n}</span>
      <span className="whitespace-pre-wrap break-all">
        <Visible text={text} />
      </span>
    </div>
  );
});

// The drawn lines with the gaps between them; only rows whose marks change are drawn again.
function Lines({ rows, flagged, current }: { rows: Row[]; flagged: ReadonlySet<number>; current: number }) {
  return (
    <div className="file-lines font-mono text-xs leading-5" data-lines>
      {rows.map((r, i) =>
        r.kind === 'gap' ? (
          <div key={`g${i}`} className="py-1 pl-16 italic text-muted" data-gap={r.count}>
            {gapText(r.count)}
          </div>
        ) : (
          <LineRow key={r.n} n={r.n} text={r.text} flagged={flagged.has(r.n)} current={r.n === current} />
        ),
      )}
    </div>
  );
}

function Viewer({ file }: { file: ViewedFile }) {
  const { api, closeFile } = useApp();
  const [answer, setAnswer] = useState<Answer<FilePreview> | null>(null);
  const [current, setCurrent] = useState(0);
  const lines = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    setAnswer(null);
    setCurrent(0);
    void api.filePreview(file.source, file.path).then((a) => live && setAnswer(a));
    return () => {
      live = false;
    };
  }, [api, file]);

  const preview = answer && !answer.error ? answer.value : null;
  const model = useMemo(() => (preview ? body(preview) : null), [preview]);
  const text = model?.kind === 'text' ? model : null;
  const flagged = useMemo(() => new Set(text?.flagged ?? []), [text]);
  const line = text && text.offered.length > 0 ? text.offered[current % text.offered.length] : 0;

  // The current flagged line sits in the middle of the view.
  useEffect(() => {
    if (!line) return;
    const el = lines.current?.querySelector(`[data-line="${line}"]`);
    el?.scrollIntoView({ block: 'center' });
  }, [line]);

  const from = pageTitles[file.from].title;
  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-3">
      <div>
        <button type="button" className="flex items-center gap-1 text-sm text-muted hover:text-fg" title="Back (Esc)" onClick={closeFile}>
          <Glyph name="back" size={15} /> Back to {from}
        </button>
      </div>
      <div>
        <h2 className="break-all text-lg font-semibold" data-file-name>
          <Visible text={baseName(file.path)} />
        </h2>
        <p className="mt-0.5 break-all font-mono text-xs text-muted" title={file.path}>
          <span data-folder>
            <Visible text={shortenPath(homeShort(folderOf(file.path)), folderRoom)} />
          </span>
          {preview && <span className="ml-3 font-sans">{sizeText(preview.size)}</span>}
        </p>
      </div>
      {preview?.reason && <p className="text-sm">{preview.reason}</p>}
      {answer === null && <p className="text-sm text-muted">Loading…</p>}
      {answer?.error && <PageError text={answer.error} />}
      {model?.kind === 'binary' && <p className="text-sm text-muted">{model.text}</p>}
      {model?.kind === 'empty' && <p className="text-sm text-muted">{emptyFile}</p>}
      {text && (
        <>
          <div className="sticky -top-5 z-10 flex items-center gap-3 rounded-md border border-line bg-panel px-3 py-2 text-sm shadow-sm" data-bar>
            {line > 0 ? (
              <>
                <span className="text-danger">{flaggedText(line, current % text.offered.length, text.offered.length)}</span>
                <button type="button" className="btn ml-auto" onClick={() => setCurrent((c) => (c + 1) % text.offered.length)}>
                  Next flagged line
                </button>
              </>
            ) : (
              <span className="text-muted">{text.barText}</span>
            )}
          </div>
          {text.notes && (
            <p className="text-xs text-muted" data-notes>
              {text.notes}
            </p>
          )}
          <div ref={lines} className="rounded-md border border-line bg-panel py-2 pr-2">
            <Lines rows={text.rows} flagged={flagged} current={line} />
          </div>
        </>
      )}
    </div>
  );
}

export function FileViewer() {
  const { file } = useApp();
  if (!file) return null;
  return <Viewer file={file} />;
}
