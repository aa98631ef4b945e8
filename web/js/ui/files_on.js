// The chip that says whose folders a chat uses, when the chat lives on another computer, and the
// switch between them.

import { $ } from "../core/dom.js";
import { S } from "../core/state.js";
import { api, post } from "../core/requests.js";
import { ask } from "./windows.js";
import { toast } from "./notices.js";

let filesOn = null;

export async function readFilesOn() {
  const s = S.session;
  const chip = $("files-chip");
  if (!s) return (chip.hidden = true);
  try {
    const f = await api(`/api/sessions/${encodeURIComponent(s.id)}/files-on`, { quiet: true });
    if (S.session?.id !== s.id) return;
    filesOn = f;
    chip.hidden = !f?.elsewhere;
    if (f?.elsewhere) chip.textContent = "Files: " + (f.here ? f.here_name : f.origin_name);
  } catch {
    chip.hidden = true;
  }
}

export async function switchFilesOn() {
  if (!S.session || !filesOn) return;
  const toHere = !filesOn.here;
  const name = toHere ? filesOn.here_name : filesOn.origin_name;
  const yes = await ask({ title: "Whose folders", text: `Use ${name}'s folders for this chat on this device? You can switch back here at any time.`, ok: `Use ${name}'s folders` });
  if (!yes) return;
  try {
    await post(`/api/sessions/${encodeURIComponent(S.session.id)}/files-on`, { where: toHere ? "here" : "origin" });
    await readFilesOn();
    toast(`This chat now uses ${name}'s folders from this device.`);
  } catch (e) {
    toast(e, true);
  }
}
