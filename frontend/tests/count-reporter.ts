import type { Reporter } from 'vitest/reporters';

interface Task {
  type: string;
  mode?: string;
  result?: { state?: string };
  tasks?: Task[];
}

function tally(t: Task, n: { passed: number; failed: number }) {
  if (t.type === 'test') {
    if (t.result?.state === 'pass') n.passed++;
    else if (t.result?.state === 'fail') n.failed++;
  }
  for (const c of t.tasks ?? []) tally(c, n);
  // A file that could not be loaded holds no tests: it counts as one failure.
  if (t.type === 'suite' && !t.tasks?.length && t.result?.state === 'fail') n.failed++;
}

// Prints the plain closing line that CI reads: "N passed, N failed".
export default class CountReporter implements Reporter {
  onFinished(files: Task[] = [], errors: unknown[] = []) {
    const n = { passed: 0, failed: 0 };
    for (const f of files) tally(f, n);
    n.failed += errors.length;
    console.log(`${n.passed} passed, ${n.failed} failed`);
  }
}
