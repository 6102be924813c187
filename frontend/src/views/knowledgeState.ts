import { ref } from 'vue'

// The knowledge interface is on when the configuration's `knowledge.ui_enabled` is true; the shell
// reads it at start, and a failed read counts as off.
export const knowledgeUi = ref(false)
