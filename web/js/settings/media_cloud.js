// Settings › Picture, video, music: a cloud service that makes a kind, its card among the models
// and the window that sets it up and tests it.

import { friendly } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { api, post } from "../core/requests.js";
import { ask, infoWindow } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { field } from "./computer.js";
import { badge, button } from "./team.js";
import { Kind } from "./media_common.js";
import { markBusy } from "../ui/busy.js";

export function cloudCard(kind, cloud, chosen, mine, redraw) {
  const set = !!cloud?.service;
  const one = { image: "picture", video: "clip", music: "track" }[kind];
  const blurb = set
    ? `${cloud.label} · ${cloud.model || "its usual model"}. Nothing is downloaded; each ${one} is made on the service's computers and costs what the service charges.`
    : kind === "image"
      ? "Set up a picture service with your key: an OpenAI-style picture service or the fal queue service. Nothing is downloaded."
      : `Set up the fal queue service with your key, and each ${one} is made on its computers. Nothing is downloaded.`;
  const use = async () => {
    try {
      await post("/api/media/cloud", { kind, service: cloud.service, url: cloud.url ?? "", model: cloud.model ?? "", key: "", choose: true }, { loud: true });
      toast(`${Kind(kind)} are now made by the cloud service.`);
    } catch (e) {
      toast(e, true);
    }
    redraw();
  };
  const remove = async () => {
    if (!(await ask({ title: "Remove", text: `Remove the cloud service for ${Kind(kind)}? Its key is forgotten.`, ok: "Remove", danger: true }))) return;
    try {
      await api("/api/media/cloud", { method: "DELETE", body: JSON.stringify({ kind }), loud: true });
    } catch (e) {
      toast(e, true);
    }
    redraw();
  };
  return h("div", { class: "set-card media-cloud", dataset: { kind } },
    h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, "A cloud service"), badge("CLOUD", "cloud"), set ? badge(chosen ? "IN USE" : "SET UP", chosen ? "ok" : "neutral") : null),
    h("p", { class: "muted" }, blurb),
    h("p", { class: "faint" }, set ? "Your key is saved on this device." : "Needs a key from the service."),
    h("div", { class: "set-actions" },
      set && !chosen ? button("Use", use, "primary sm") : null,
      button(set ? "Change" : "Set up", () => cloudWindow(kind, cloud, redraw)),
      set ? button("Remove", remove) : null));
}

const SERVICES = {
  openai: ["OpenAI (Images API)", "gpt-image-1"],
  fal: ["fal.ai", "fal-ai/flux/dev"],
  compatible: ["Another service that speaks the OpenAI picture style", ""],
};

function cloudWindow(kind, cloud, redraw) {
  const offered = kind === "image" ? ["openai", "fal", "compatible"] : ["fal"];
  const service = h("select", { "aria-label": "Service" }, ...offered.map((s) => h("option", { value: s, selected: cloud?.service === s }, SERVICES[s][0])));
  const url = h("input", { type: "url", value: cloud?.url ?? "", placeholder: "https://images.example.com" });
  const model = h("input", { type: "text", value: cloud?.model ?? "" });
  // A saved key never comes back into the page: the field only says it is there.
  const key = h("input", { type: "password", autocomplete: "off", placeholder: cloud?.service ? "Saved. Type a new one to replace it." : "" });
  const urlField = field("Address", url, 'The service\'s base address; "/v1/images/generations" is added to it.');
  const out = h("p", { class: "muted cloud-out", role: "status" });
  const sync = () => {
    urlField.hidden = service.value !== "compatible";
    model.placeholder = `Leave it blank for the usual one${SERVICES[service.value][1] ? ` (${SERVICES[service.value][1]})` : ""}`;
  };
  service.onchange = sync;
  sync();
  const body = () => ({ kind, service: service.value, url: url.value.trim(), model: model.value.trim(), key: key.value, choose: false });
  const test = async (_, b) => {
    out.textContent = kind === "image" ? "Asking the service for a small test picture…" : "Checking the key…";
    const done = markBusy(b);
    try {
      const answer = await post("/api/media/cloud/test", body(), { quiet: true });
      out.textContent = answer?.note || "It works.";
    } catch (e) {
      out.textContent = friendly(e);
    }
    done();
  };
  const save = (choose) => async () => {
    try {
      await post("/api/media/cloud", { ...body(), choose }, { loud: true });
      toast(choose ? `${Kind(kind)} are now made by the cloud service.` : "The service is saved.");
      dlg.querySelector('[data-role="close"]').click();
    } catch (e) {
      out.textContent = friendly(e);
    }
    redraw();
  };
  const dlg = infoWindow(`${Kind(kind)} from a cloud service`, "", (box) => {
    box.append(h("div", { class: "set-form cloud-form" }, field("Service", service), urlField, field("Model", model), field("Key", key), out));
    return service;
  }, [{ label: "Test", onClick: test }, { label: "Save", onClick: save(false) }, { label: "Save and use", primary: true, onClick: save(true) }]);
}
