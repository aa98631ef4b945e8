// Settings › Calendar: CalDAV and Google calendars for the Clock and calendar ability, with a
// test. Texts from servers go onto the page as text only; a password is never read back.

import { friendly, plural } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { api, post } from "../core/requests.js";
import { ask } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { field } from "./computer.js";
import { startGoogleSignIn } from "./email.js";
import { badge, button, card, lead, section } from "./team.js";

const calPath = (id, rest = "") => `/api/calendars/${encodeURIComponent(id)}${rest}`;

export async function renderCalendarPage(pane, ctx) {
  let answer;
  try {
    answer = await api("/api/calendars");
  } catch (e) {
    pane.replaceChildren(h("p", { class: "set-error" }, friendly(e)));
    return;
  }
  const calendars = Array.isArray(answer?.calendars) ? answer.calendars : [];
  const cards = calendars.map((c) => calendarCard(c, ctx));
  pane.replaceChildren(
    lead("An agent with Clock and calendar ticked can read your entries and add new ones. Connect any calendar that speaks CalDAV (Nextcloud, Fastmail, iCloud, Radicale and most others) with its address, user name and password, or your Google Calendar through Google sign-in."),
    cards.length ? h("div", { class: "set-list cal-list" }, ...cards) : h("p", { class: "muted cal-none" }, "No calendar is connected yet."),
    connectForm(!!answer?.google_ready, ctx),
  );
}

function calendarCard(c, ctx) {
  const google = c.kind === "google";
  const result = h("div", { class: "cal-result", hidden: true });
  const show = (ok, ...lines) => {
    result.hidden = false;
    result.className = "cal-result" + (ok ? "" : " bad");
    result.replaceChildren(...lines);
  };
  const test = async () => {
    show(true, "Reading the next seven days…");
    try {
      const { count = 0, text = "" } = await post(calPath(c.id, "/test"), {});
      show(true, h("div", {}, "Connected."), h("div", {}, `${plural(count, "entry", "entries")} in the next seven days.`), h("div", { class: "cal-text" }, String(text)));
    } catch (e) {
      show(false, h("div", {}, "Not connected."), h("div", {}, friendly(e)));
    }
  };
  const remove = async () => {
    if (!(await ask({ title: "Remove", text: `Remove the calendar "${c.label || c.id}" from the app?`, ok: "Remove", danger: true }))) return;
    try {
      await api(calPath(c.id), { method: "DELETE" });
    } catch (e) {
      toast(e, true);
    }
    ctx.redraw();
  };
  const state = google ? (c.signed_in ? "GOOGLE · SIGNED IN" : "GOOGLE · NOT SIGNED IN") : c.signed_in ? "CALDAV" : "NO PASSWORD";
  const where = google ? "Google Calendar" + (c.calendar ? " · " + c.calendar : "") : c.url ?? "";
  const box = card(
    h("div", { class: "set-row-title" }, h("span", { class: "cal-name" }, c.label || c.id), badge(state, c.signed_in ? "ok" : "neutral")),
    h("div", { class: "muted mono cal-where" }, where),
    h("div", { class: "muted" }, google ? "Reached through Google." : "Reached at its own address."),
    h("div", { class: "set-row-acts" },
      google ? button(c.signed_in ? "Sign in again" : "Sign in with Google", () => startGoogleSignIn(calPath(c.id, "/google-start"), {})) : null,
      button("Test", test), button("Remove", remove)),
    result);
  box.classList.add("cal-card");
  box.dataset.id = c.id;
  return box;
}

function connectForm(googleReady, ctx) {
  const f = {
    name: h("input", { required: true, placeholder: "Home", maxlength: "120" }),
    kind: h("select", {}, h("option", { value: "caldav" }, "CalDAV (address, user name, password)"), h("option", { value: "google" }, "Google Calendar (sign in with Google)")),
    url: h("input", { type: "url", class: "mono", spellcheck: "false", autocomplete: "off" }),
    user: h("input", { autocomplete: "off", spellcheck: "false" }),
    password: h("input", { type: "password", autocomplete: "new-password" }),
    calendar: h("input", { placeholder: "primary", class: "mono", spellcheck: "false" }),
  };
  const urlTip = "The calendar's own address, not the website: Nextcloud https://cloud.example.org/remote.php/dav/calendars/you/personal/, Fastmail https://caldav.fastmail.com/dav/calendars/user/you@fastmail.com/Default/, iCloud https://caldav.icloud.com/.";
  f.url.setAttribute("aria-description", urlTip);
  const caldav = h("div", { class: "cal-kind-fields", dataset: { kind: "caldav" } },
    field("Calendar address", f.url, urlTip), field("User name", f.user), field("Password", f.password));
  const googleBox = h("div", { class: "cal-kind-fields", dataset: { kind: "google" } },
    field("Which calendar", f.calendar, "Blank for your main calendar, or a calendar id from Google Calendar's settings."),
    googleReady
      ? h("p", { class: "muted" }, "Save, then press \"Sign in with Google\" on the calendar's card.")
      : h("p", { class: "warn" }, "Google sign-in needs the Google client saved under Settings › Email › Advanced first."));
  const showKind = () => {
    caldav.hidden = f.kind.value !== "caldav";
    googleBox.hidden = f.kind.value !== "google";
  };
  f.kind.onchange = showKind;
  showKind();
  const save = async () => {
    if (!f.name.value.trim()) return f.name.reportValidity();
    const google = f.kind.value === "google";
    try {
      const { id } = await post("/api/calendars", {
        account: { label: f.name.value.trim(), kind: f.kind.value, url: google ? "" : f.url.value.trim(), user: google ? "" : f.user.value.trim(), calendar: google ? f.calendar.value.trim() : "", enabled: true },
        password: google ? null : f.password.value || null,
      });
      if (google) await startGoogleSignIn(calPath(id, "/google-start"), {});
      else toast("The calendar is saved. Press Test to check it.");
      ctx.redraw();
    } catch (e) {
      toast(e, true);
    }
  };
  return section("Connect a calendar",
    h("div", { class: "cal-form" },
      field("Name", f.name), field("Kind", f.kind), caldav, googleBox,
      h("div", { class: "set-actions" }, button("Save calendar", save, "primary sm"))));
}
