import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

// The page's content-security policy. It is added to the built page only: in development the
// React plugin injects an inline refresh preamble that "script-src 'self'" would block.
export const contentSecurityPolicy =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "font-src 'self'; connect-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; " +
  "form-action 'none'";

function cspMeta(): Plugin {
  const anchor = '<meta charset="UTF-8" />';
  return {
    name: 'qv-csp-meta',
    apply: 'build',
    transformIndexHtml(html) {
      if (!html.includes(anchor)) throw new Error('index.html lost its charset meta; the policy goes after it');
      return html.replace(
        anchor,
        `${anchor}\n    <meta http-equiv="Content-Security-Policy" content="${contentSecurityPolicy}" />`,
      );
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [react(), cspMeta()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/app.js',
        assetFileNames: 'assets/app[extname]',
      },
    },
  },
});
