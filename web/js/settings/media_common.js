// What the parts of Settings › Picture, video, music share: the computer that "Download to" names,
// the library's address, a call to any computer of the account and the saving of its settings.

import { KIND } from "../lib/media_words.js";
import { viaPath } from "../lib/frames.js";
import { post } from "../core/requests.js";

export const LIBRARY = "https://huggingface.co/";
export const P = { target: "" };

export const at = (target, path) => viaPath(path, target || null);
export const Kind = (kind) => KIND[kind].title;

export const choiceKey = (kind) => `${kind}_model`;

export async function saveConfig(target, config, imagesKey = null) {
  await post(at(target, "/api/media/config"), { config, images_key: imagesKey }, { loud: true });
}
