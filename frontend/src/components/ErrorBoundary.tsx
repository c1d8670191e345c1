import { Component, type ReactNode } from 'react';
import { somethingWentWrong } from '../bridge/adapter';

// Whatever fails while drawing, the page never goes blank.
export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  render() {
    if (this.state.failed)
      return (
        <div role="alert" className="flex h-full items-center justify-center p-8 text-center text-fg">
          {somethingWentWrong}
        </div>
      );
    return this.props.children;
  }
}
