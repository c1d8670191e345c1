import { useApp } from '../app/context';
import { Card, Facts } from '../components/Card';
import { LiveList } from '../components/LiveList';
import { guardFacts } from '../lib/facts';

export function Guard() {
  const { state, activity, now } = useApp();
  return (
    <div className="mx-auto grid max-w-5xl grid-cols-2 gap-4">
      <Card title="Guard status">
        <Facts facts={guardFacts(state, activity, now)} />
      </Card>
      <Card title="Live activity">
        <LiveList />
      </Card>
    </div>
  );
}
