// Checks the screens' browser tests share: no raw text key or "undefined" on a shown screen, and
// a screenshot of it kept as a test artefact.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

// Texts a user can see or hear on the screen: text, tooltips, placeholders, accessible labels.
export function shownTexts(page, screen) {
  return page.evaluate((name) => {
    const root = document.querySelector(`.screen[data-page="${name}"]`);
    const out = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (el && el.closest('[hidden]')) continue;
      if (n.textContent.trim()) out.push(n.textContent.trim());
    }
    for (const el of root.querySelectorAll('[title],[placeholder],[aria-label]')) {
      for (const a of ['title', 'placeholder', 'aria-label']) if (el.getAttribute(a)) out.push(el.getAttribute(a));
    }
    return out;
  }, screen);
}

// A text key looks like "set.update.when.min": dotted words starting with a known domain.
const rawKey = /\b(state|nav|win|ui|lang|dev|misc|main|tools|host|set|audio|capture|encode|identity)\.[a-zA-Z][\w]*(\.[\w]+)*\b/;

export function rawTextProblems(texts) {
  return texts.filter((t) => rawKey.test(t) || /undefined|NaN/.test(t));
}

export async function keepScreenshot(page, name) {
  const dir = process.env.LARKSPOOL_TEST_ARTEFACTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}
