// The web interface's layers: data flows from lib to core to ui to the screens and settings, and
// app.js alone wires them together. `npx depcruise web --config .dependency-cruiser.cjs` checks it.
const LAYERS = "^web/js/(lib|core|ui)/";
const PAGES = "^web/js/(screens|settings)/";

module.exports = {
  forbidden: [
    { name: "no-circular", severity: "error", comment: "No module may import itself through others.", from: {}, to: { circular: true } },
    { name: "lib-only-lib", severity: "error", comment: "lib/ holds pure helpers: it imports only lib/.", from: { path: "^web/js/lib/" }, to: { pathNot: "^web/js/lib/" } },
    { name: "core-only-lib-core", severity: "error", comment: "core/ imports only lib/ and core/: it announces, it never draws.", from: { path: "^web/js/core/" }, to: { pathNot: "^web/js/(lib|core)/" } },
    { name: "ui-no-pages", severity: "error", comment: "ui/ imports lib/, core/ and ui/, never a screen or a settings page.", from: { path: "^web/js/ui/" }, to: { pathNot: "^web/js/(lib|core|ui)/" } },
    { name: "pages-not-below", severity: "error", comment: "Screens and settings pages are never imported by lib/, core/ or ui/.", from: { path: LAYERS }, to: { path: PAGES } },
    { name: "screens-from-app-only", severity: "error", comment: "Only app.js imports a screen: a screen opens another through core (an event or a route).", from: { pathNot: "^web/app\\.js$" }, to: { path: "^web/js/screens/" } },
    { name: "settings-from-app-only", severity: "error", comment: "Only app.js and the settings window import settings pages: a screen opens them through an event.", from: { pathNot: "^web/(app\\.js$|js/settings/)" }, to: { path: "^web/js/settings/" } },
    { name: "app-not-imported", severity: "error", comment: "app.js wires everything and is imported by nothing.", from: {}, to: { path: "^web/app\\.js$" } },
  ],
  options: {
    doNotFollow: { path: "node_modules" },
    exclude: { path: "^web/(vendor|fonts)/" },
    moduleSystems: ["es6"],
    tsPreCompilationDeps: false,
  },
};
