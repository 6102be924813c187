// Code files are shown highlighted by their extension. The highlighter escapes the text itself;
// its output is still reduced to spans with classes before it reaches the page.
import DOMPurify from 'dompurify'
import hljs from 'highlight.js/lib/core'
import javascript from 'highlight.js/lib/languages/javascript'
import typescript from 'highlight.js/lib/languages/typescript'
import xml from 'highlight.js/lib/languages/xml'
import python from 'highlight.js/lib/languages/python'
import java from 'highlight.js/lib/languages/java'
import go from 'highlight.js/lib/languages/go'
import csharp from 'highlight.js/lib/languages/csharp'
import rust from 'highlight.js/lib/languages/rust'
import json from 'highlight.js/lib/languages/json'
import css from 'highlight.js/lib/languages/css'
import markdown from 'highlight.js/lib/languages/markdown'

const LANGUAGES = { javascript, typescript, xml, python, java, go, csharp, rust, json, css, markdown }
for (const [name, lang] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, lang)

const BY_EXT: Record<string, keyof typeof LANGUAGES> = {
  js: 'javascript', jsx: 'javascript', ts: 'typescript', tsx: 'typescript', xml: 'xml', html: 'xml', py: 'python',
  java: 'java', go: 'go', cs: 'csharp', rs: 'rust', json: 'json', css: 'css', md: 'markdown',
}

export function codeLanguage(ext: string): string | null {
  return BY_EXT[ext.toLowerCase()] ?? null
}

// A <pre><code> block of the text; plain text when the extension has no language or highlighting fails.
export function codeBlock(text: string, ext: string): HTMLElement {
  const pre = document.createElement('pre')
  pre.className = 'text-preview'
  const code = document.createElement('code')
  pre.appendChild(code)
  const language = codeLanguage(ext)
  if (language) {
    try {
      const html = hljs.highlight(text, { language, ignoreIllegals: true }).value
      const frag = DOMPurify.sanitize(html, { ALLOWED_TAGS: ['span'], ALLOWED_ATTR: ['class'], RETURN_DOM_FRAGMENT: true })
      code.className = 'hljs language-' + language
      if (frag) code.appendChild(frag)
      return pre
    } catch (e) {
      console.warn('highlighting failed', e)
      code.replaceChildren()
    }
  }
  code.textContent = text
  return pre
}
