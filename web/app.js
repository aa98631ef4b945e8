// Quillmere's web interface: the start-up. The screens live in js/screens, the shared pieces in js/ui
// and js/core, the pure helpers (checked by node's test runner) in js/lib.

import { friendly } from "./js/lib/wording.js";
import { $, HAS_PAGE, HOSTED, hydrateIcons, sleep, store } from "./js/core/dom.js";
import { S, agentBySlug, setMany, subscribe } from "./js/core/state.js";
import { authHeaders, mode } from "./js/core/requests.js";
import { chooseComputer, unlockVia } from "./js/screens/chooser.js";
import { notice, wireDialogs, wireInvalidFields, wireSavingButtons } from "./js/ui/windows.js";
import { toast, wireLiveRegions } from "./js/ui/notices.js";
import { wireBusyButtons } from "./js/ui/busy.js";
import { guardFocus } from "./js/ui/focus.js";
import { wireScrollHints, wireTips } from "./js/ui/tooltips.js";
import { applyAppearance, drawBusy, drawNode, drawNodeDot, showView, view, wireFrame, wireMenuKeys } from "./js/ui/frame.js";
import { redrawModelMenus, wireModelPicker } from "./js/ui/model_menu.js";
import { loadAccount, loadAll, watchChanges } from "./js/core/loading.js";
import { isOwnHashChange, route } from "./js/core/router.js";
import { bigCard, closeBigCard, popOutAgent, renderAgentGrid, renderPeopleBox, showHome, verifyPerson } from "./js/screens/home.js";
import { choicesMade, deleteChat, openAgentRoute, reloadShared, renameChat, renderAgentSwitch, renderChatList, renderHead, renderProjectList, renderSharedList, selectAgent, toggleAgentMenu } from "./js/screens/sidebar.js";
import { leaveShared, openShared, openSharedRoute, sendShared } from "./js/screens/shared_chat.js";
import { newChat, openChatRoute, openEmptyChat, openSession } from "./js/screens/chat.js";
import { send } from "./js/screens/send.js";
import { renderMessages, wireFollow } from "./js/ui/messages.js";
import { readParticipants, renderPeople, toggleMoreMenu } from "./js/screens/people.js";
import { drawInterview, growInput, wireComposer } from "./js/ui/composer.js";
import { openEditAgent, openNewAgent, wireAgentEditor } from "./js/screens/agent_editor.js";
import { drawSignedIn, resumeApproval, showSignin, signOutDialog, wireSignin } from "./js/screens/signin.js";
import { startAccountPoll } from "./js/screens/account_events.js";
import { linkThisComputer, twoStepDialog } from "./js/screens/two_step.js";
import { renderSwitchList } from "./js/screens/switch_list.js";
// The settings window's frame; its pages load on first use.
import { closeSettings, goTo, openSettingsHome } from "./js/settings/window.js";

const helpSide = () => import("./js/settings/help.js");
const updates = () => import("./js/settings/updates.js");
const LEGAL_HASH = /^#(terms|privacy|contact)$/;

// The legal pages open over whatever is on screen; every other hash is a route.
async function followHash() {
  const legal = LEGAL_HASH.exec(location.hash);
  if (legal) return (await helpSide()).openPage(legal[1]);
  return route();
}

// Every screen but a shared chat first leaves the shared chat's view.
const leaving = (fn) => (...args) => (leaveShared(), fn(...args));
const ROUTE_SCREENS = { home: leaving(() => showHome()), chat: leaving(openChatRoute), agent: leaving(openAgentRoute), shared: openSharedRoute };
const homeShown = () => !$("view-home").hidden;

// What each part of the page draws from: a change of any of these slices draws it again.
function wireSlices() {
  subscribe(["agent", "project"], () => renderAgentSwitch());
  subscribe(["agent", "projects", "project"], () => renderProjectList());
  subscribe(["agent", "project", "sessions", "session"], () => renderChatList());
  subscribe(["agent", "project", "projects", "session", "sessions", "models", "node", "pendingModel"], () => renderHead());
  subscribe(["agent", "agents", "session", "participants"], () => renderPeople());
  // Leaving a shared chat gives the header and the people row back to the chat.
  subscribe("shared", () => (renderHead(), renderPeople()));
  subscribe(["sharedChats", "shared"], () => renderSharedList());
  subscribe("sessions", () => reloadShared());
  subscribe("account", () => (reloadShared(), homeShown() && renderPeopleBox()));
  // The cards show every agent's projects, read again once the node's change stamp moves.
  subscribe(["agents", "sessions", "account", "changeStamp", "loadingAgents", "loadError"], () => homeShown() && renderAgentGrid());
  subscribe(["models", "elsewhere", "node"], () => redrawModelMenus());
  // An empty chat's words depend on the models there are.
  subscribe("models", () => S.agent && !S.shared && !$("view-chat").hidden && !view().querySelector(".msg") && renderMessages([]));
  subscribe("interview", () => drawInterview());
  subscribe("node", () => drawNode());
  subscribe("nodeState", (state) => drawNodeDot(state));
  subscribe("inflight", (inflight) => drawBusy(inflight));
}

// The one place where the screens hear what core and the other screens announce.
function wireEvents() {
  subscribe("route", ({ name, params }) => ROUTE_SCREENS[name](params));
  subscribe("show-home", leaving(() => showHome()));
  subscribe("new-chat", leaving(() => newChat()));
  subscribe("open-empty-chat", leaving(() => openEmptyChat()));
  subscribe("open-shared", (chat) => openShared(chat));
  subscribe("shared-changed", () => reloadShared());
  subscribe("verify-person", ({ account, after }) => verifyPerson(account, after));
  subscribe("read-participants", () => readParticipants());
  subscribe("open-chat", leaving(({ session, fromRoute }) => openSession(session, fromRoute)));
  subscribe("select-agent", leaving((agent) => selectAgent(agent)));
  subscribe("pop-out-agent", (agent) => popOutAgent(agent));
  subscribe("rename-chat", (session) => renameChat(session));
  subscribe("delete-chat", (session) => deleteChat(session));
  subscribe("send", () => (S.shared ? sendShared() : send()));
  subscribe("open-help", async () => (await helpSide()).openHelp());
  subscribe("open-about", async () => (await helpSide()).openAbout());
  subscribe("open-settings", (key) => goTo(key));
  subscribe("media-download-now", async () => (goTo("media"), (await import("./js/settings/media.js")).downloadChosenNow()));
  subscribe("media-install-now", async () => (await import("./js/settings/media.js")).installEngineNow());
  subscribe("close-settings", () => closeSettings());
  subscribe("save-as-skill", async (session) => (await import("./js/settings/tools.js")).saveChatAsSkill(session));
  subscribe("new-agent", () => openNewAgent());
  subscribe("edit-agent", (agent) => openEditAgent(agent));
  subscribe("show-signin", ({ step, error } = {}) => showSignin(step, { error }));
  subscribe("sign-out", () => signOutDialog());
  subscribe("two-step", (after) => twoStepDialog(after));
  subscribe("link-computer", (options) => linkThisComputer(options));
  subscribe("account-read", () => (drawSignedIn(), renderSwitchList()));
  subscribe("devices-changed", (renamed) => renderSwitchList(renamed));
  subscribe("notice", ({ title, text }) => notice(title, text));
  subscribe("computer-needed", (options) => chooseComputer(options));
  subscribe("unlock-needed", () => unlockVia());
}

async function start() {
  wireSlices();
  wireEvents();
  hydrateIcons();
  wireDialogs();
  wireInvalidFields();
  wireSavingButtons();
  wireTips();
  wireFrame();
  wireModelPicker();
  wireComposer();
  wireFollow();
  wireAgentEditor();
  wireSignin();
  wireScrollHints();
  wireBusyButtons();
  guardFocus();
  wireLiveRegions();
  growInput();
  readAddress();
  wireButtons();
  window.addEventListener("hashchange", () => !isOwnHashChange() && followHash());
  document.addEventListener("visibilitychange", () => !document.hidden && watchChanges());
  wireOutsideLinks();

  renderAgentSwitch();
  renderChatList();
  renderHead();
  showView("home");

  // The hosted copy first needs a sign-in, then one of the account's computers.
  if (HOSTED && mode() === "none") {
    if (!store.get("qlm.acct_token")) return showSignin("login");
    return chooseComputer();
  }
  if (await loadFirst()) await afterLoad();
}

// What the address brings: the access key, the hosted copy's node and the appearance.
function readAddress() {
  const params = new URLSearchParams(location.search);
  if (!HOSTED && params.has("key")) {
    store.set("qlm.key", params.get("key"));
    history.replaceState(null, "", location.pathname + location.hash);
  }
  if (HOSTED && params.get("node")) {
    store.set("qlm.api", params.get("node").replace(/\/$/, ""));
    store.del("qlm.tunnel");
  }
  const look = params.get("appearance");
  applyAppearance(look === "light" || look === "dark" ? look : document.documentElement.classList.contains("light") ? "light" : "dark");
}

// The frame's buttons and menus, and what closes the menus.
function wireButtons() {
  $("agent-switch").onclick = (e) => {
    e.stopPropagation();
    toggleAgentMenu();
  };
  $("more-btn").onclick = (e) => {
    e.stopPropagation();
    toggleMoreMenu();
  };
  wireMenuKeys($("more-btn"), $("more-menu"), toggleMoreMenu);
  wireMenuKeys($("agent-switch"), $("agent-menu"), toggleAgentMenu);
  $("settings-btn").onclick = () => openSettingsHome();
  $("help-fab").onclick = async () => (await helpSide()).openHelp();
  $("new-chat").onclick = () => (S.agent ? newChat() : toast("Choose an agent first", true));
  document.addEventListener("pointerdown", (e) => {
    if (!e.target.closest?.(".agent-switch-wrap")) toggleAgentMenu(false);
    if (!e.target.closest?.(".menu-wrap")) toggleMoreMenu(false);
    if (bigCard && !bigCard.contains(e.target)) closeBigCard();
  });
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    toggleAgentMenu(false);
    toggleMoreMenu(false);
    closeBigCard();
  });
}

// The first load, waiting for a node that is still starting; false when it never answered.
async function loadFirst() {
  for (let attempt = 0; ; attempt++) {
    try {
      await loadAll();
      break;
    } catch (e) {
      // Only a node that is not answering yet is waited for; an answer that refuses is final.
      const starting = !e.status || e.status >= 500;
      if (attempt >= 20 || !starting) {
        setMany({ nodeState: "bad", loadError: "The app on this device is not answering: " + friendly(e) });
        showHome();
        return false;
      }
      setMany({ nodeState: "off", loadError: null, loadingAgents: true });
      showHome();
      await sleep(3000);
    }
  }
  return true;
}

// Once the lists are read: the account, the update checks, the sign-in and the last place.
async function afterLoad() {
  const choices = choicesMade();
  renderAgentSwitch();
  showHome();
  await loadAccount();
  renderAgentGrid();
  helpSide().then((m) => m.applyOverrides());
  if (!HOSTED) {
    setTimeout(async () => (await updates()).checkForUpdateDaily(true), 4000);
    setTimeout(async () => (await updates()).staleDownloadsNote(), 20000);
    updates().then((m) => (m.checkScreens(), m.watchRelease()));
  }
  if (!HOSTED && S.account && !S.account.signed_in)
    showSignin("login", { error: S.account.signed_out_elsewhere ? "This device was signed out from another of your devices. Sign in again to use it." : undefined });
  else if (S.account?.signed_in && S.account.pending) resumeApproval();
  startAccountPoll(3000);
  if (S.account?.signed_in && !S.account.linked && !HOSTED && !store.get("qlm.via") && !sessionFlag("qlm.link-later"))
    setTimeout(() => linkThisComputer({ atStart: true, after: loadAccount }), 1500);
  if (location.hash.length > 2) await followHash();
  else {
    // The last agent opens again unless the person chose somewhere else while the page loaded.
    const last = agentBySlug(store.get("qlm.agent"));
    if (last && choicesMade() === choices) await selectAgent(last);
  }
}

function sessionFlag(name) {
  try {
    return sessionStorage.getItem(name);
  } catch {
    return null;
  }
}

function wireOutsideLinks() {
  if (HOSTED) return;
  document.addEventListener("click", async (e) => {
    const a = e.target.closest?.("a[href]");
    if (!a || e.button !== 0 || e.defaultPrevented) return;
    let url;
    try {
      url = new URL(a.href, location.href);
    } catch {
      return;
    }
    if (!/^(https?|mailto|tel):$/.test(url.protocol)) return;
    if (url.hostname === "127.0.0.1" || url.hostname === "localhost" || url.origin === location.origin) return;
    e.preventDefault();
    if (S.node && /^(android|ios)$/.test(S.node.os)) {
      location.href = url.href;
      return;
    }
    try {
      const r = await fetch("/api/open-url", { method: "POST", headers: authHeaders({ "content-type": "application/json" }), body: JSON.stringify({ url: url.href }) });
      if (!r.ok) throw new Error();
    } catch {
      window.open(url.href, "_blank", "noopener");
    }
  });
}

if (HAS_PAGE) {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
