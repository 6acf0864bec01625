import { defineConfig } from 'vite';

const jsx = { runtime: 'automatic', importSource: 'preact' };

export default defineConfig({
  oxc: { jsx },
  // The development server's dependency scan compiles JSX on its own.
  optimizeDeps: { rolldownOptions: { transform: { jsx } } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The logo stays a file of its own (the page's icon and the header mark
    // share it) instead of being inlined into the script.
    assetsInlineLimit: 0,
    modulePreload: false,
    reportCompressedSize: false,
  },
});
