import { segments } from '../lib/viewer';

// Text with its invisible characters drawn as marks; everything is a text node, nothing is markup.
export function Visible({ text }: { text: string }) {
  return (
    <>
      {segments(text).map((s, i) =>
        'text' in s ? (
          s.text
        ) : (
          <span key={i} className="hidden-mark" title={s.title} data-mark={s.title}>
            {s.mark}
          </span>
        ),
      )}
    </>
  );
}
