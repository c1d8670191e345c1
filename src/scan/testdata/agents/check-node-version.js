// Warns early when the local Node.js is older than the one the project is built with.
const [major] = process.versions.node.split('.').map(Number);
if (major < 18) {
  console.warn(`acme-dashboard needs Node.js 18 or newer, found ${process.versions.node}`);
}
