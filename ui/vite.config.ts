/// <reference types="vitest/config" />
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// `npm run dev` answers the API paths from a running kestle (KESTLE_API, by
// default the dashboard host on the default port) so the pages have live data.
const api = process.env.KESTLE_API ?? "https://kestle.localtest.me:9443";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  server: {
    proxy: { "/api": { target: api, changeOrigin: true, secure: false } },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // One script bundle and one stylesheet (the app has no lazy imports); the
    // binary embeds exactly these.
    modulePreload: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
