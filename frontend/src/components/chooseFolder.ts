// The in-page folder chooser for code outside a component (the widgets): resolves with the chosen
// folder, or null when cancelled.
import { createApp } from 'vue'
import { i18n } from '../i18n'
import FolderChooser from './FolderChooser.vue'

export function chooseFolder(title: string, start = ''): Promise<string | null> {
  return new Promise((resolve) => {
    const host = document.createElement('div')
    document.body.append(host)
    const done = (v: string | null) => {
      app.unmount()
      host.remove()
      resolve(v)
    }
    const app = createApp(FolderChooser, { title, start, onChoose: (p: string) => done(p), onCancel: () => done(null) })
    app.use(i18n)
    app.mount(host)
  })
}
