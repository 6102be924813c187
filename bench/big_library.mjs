// A large library for the browser benches: FILES small text notes spread over 1,000 folders
// (group-000 .. group-999), each named and filled from WORDS so searches have many hits.
import fs from 'node:fs'
import path from 'node:path'

export const WORDS = ['budget', 'garden', 'invoice', 'travel', 'meeting', 'recipe', 'contract', 'holiday', 'photo', 'report']

// The path of note I within LIBRARY.
export const notePath = (library, i) => path.join(library, `group-${String(i % 1000).padStart(3, '0')}`, `${WORDS[i % WORDS.length]}-${i}.txt`)

export function makeBigLibrary(library, files) {
  const t0 = Date.now()
  for (let d = 0; d < 1000; d++) fs.mkdirSync(path.join(library, `group-${String(d).padStart(3, '0')}`), { recursive: true })
  for (let i = 0; i < files; i++) fs.writeFileSync(notePath(library, i), `note ${i} about ${WORDS[(i * 7) % WORDS.length]}\n`)
  console.log(`library: ${files} files made in ${((Date.now() - t0) / 1000).toFixed(1)} s`)
}
