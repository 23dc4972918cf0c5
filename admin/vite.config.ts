import { defineConfig } from 'vite';

// The server hands out everything under /admin/ from admin/dist, and index.html
// for any path that names no file, so the app routes itself in the browser.
// Vite 6 is the newest major that runs on Debian 12's Node 18.
export default defineConfig({
  base: '/admin/',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    reportCompressedSize: true,
  },
  server: {
    // `npm run dev` against a server on this machine (port 3000).
    proxy: {
      '/api': 'http://127.0.0.1:3000',
      '/ws': { target: 'ws://127.0.0.1:3000', ws: true },
      '/setup': 'http://127.0.0.1:3000',
    },
  },
});
