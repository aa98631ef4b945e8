// The accessibility engine axe-core, from npm, run inside a page.
import { fileURLToPath } from "node:url";

const AXE = fileURLToPath(new URL("../../../node_modules/axe-core/axe.min.js", import.meta.url));

// The broken rules on the page as it is now, or inside the window `within` names (what lies
// behind a window was checked on its own screen): every rule in the dark look, and in the light
// look only the colours, since nothing else changes with it.
// `levels` are the impacts that count.
export async function broken(page, within = null, levels = ["critical", "serious"]) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: AXE });
  return page.evaluate(async ([within, levels]) => {
    await document.fonts.ready;
    // Everything is shown as it ends, so that colours are never read half-way through a fade or
    // the change of look.
    const still = document.head.appendChild(document.createElement("style"));
    still.textContent = "*, *::before, *::after { transition: none !important; animation: none !important; }";
    const found = [];
    for (const light of [false, true]) {
      document.documentElement.classList.toggle("light", light);
      const options = { resultTypes: ["violations"], ...(light ? { runOnly: { type: "rule", values: ["color-contrast"] } } : {}) };
      const scope = within ? document.querySelector(within) : document;
      // Nothing to check is a failure of its own, told as such, never as axe's complaint.
      if (!scope) throw new Error(`no element matches ${within} on the page, so it could not be checked`);
      const { violations } = await window.axe.run(scope, options);
      for (const v of violations)
        if (levels.includes(v.impact)) found.push(`${light ? "light" : "dark"}: ${v.id} (${v.help}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    }
    document.documentElement.classList.remove("light");
    still.remove();
    return found;
  }, [within, levels]);
}
