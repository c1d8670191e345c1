import '@testing-library/jest-dom/vitest';

// jsdom lays nothing out, so it has no scrolling either.
if (typeof Element !== 'undefined' && !Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = () => {};
