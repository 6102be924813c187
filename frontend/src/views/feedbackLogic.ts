// The feedback form's limits and the mapping of its failures to catalogue keys.
import { errorText } from '../api/errors'

export const MAX_IMAGES = 5
export const MAX_IMAGE_BYTES = 10 * 1024 * 1024
export const MAX_TOTAL_BYTES = 30 * 1024 * 1024
export const MAX_DESCRIPTION = 5000
const TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/bmp']
const EXT = /\.(png|jpe?g|webp|bmp)$/i

export function imageTypeOk(f: { type?: string; name?: string }): boolean {
  if (f.type) return TYPES.includes(f.type)
  return EXT.test(f.name ?? '')
}

export function isPastedImage(f: { type?: string; name?: string }): boolean {
  return (f.type ?? '').startsWith('image/') || EXT.test(f.name ?? '')
}

export const descriptionLength = (v: string) => [...(v ?? '').trim()].length

export type ImageCheck = 'ok' | 'imageCount' | 'imageTooLarge' | 'imageInvalid' | 'imageTotal'

// The checks before a picture is staged, in order: count, size, type, total.
export function checkImage(file: { size: number; type?: string; name?: string }, attached: number, attachedBytes: number): ImageCheck {
  if (attached >= MAX_IMAGES) return 'imageCount'
  if (file.size <= 0 || file.size > MAX_IMAGE_BYTES) return 'imageTooLarge'
  if (!imageTypeOk(file)) return 'imageInvalid'
  if (attachedBytes + file.size > MAX_TOTAL_BYTES) return 'imageTotal'
  return 'ok'
}

const INVALID = ['FEEDBACK_IMAGE_INVALID', 'FEEDBACK_IMAGE_PAYLOAD_INVALID', 'FEEDBACK_IMAGE_SIGNATURE']
const STAGE = ['FEEDBACK_IMAGE_FILE_READ', 'FEEDBACK_IMAGE_IPC_REJECTED', 'FEEDBACK_IMAGE_IPC_BODY_TYPE', 'FEEDBACK_IMAGE_STAGE_PREPARE', 'FEEDBACK_IMAGE_STAGE_CREATE', 'FEEDBACK_IMAGE_STAGE_WRITE', 'FEEDBACK_IMAGE_STAGE_PUBLISH']

export function feedbackErrorKey(e: unknown): string {
  const text = errorText(e)
  const head = text.split('|')[0].toLowerCase()
  const code = /FEEDBACK_[A-Z_]+/.exec(text)?.[0] ?? ''
  if (head.includes('network')) return 'network'
  if (head.includes('captcha')) return 'captcha'
  if (INVALID.includes(code)) return 'imageInvalid'
  if (STAGE.includes(code)) return 'imageStage'
  if (head.includes('diagnostic')) return 'diagnostics'
  if (head.includes('large') || head.includes('limit')) return 'tooLarge'
  return 'submit'
}

// Failures after which the same submission cannot be sent again unchanged.
export function isFinalFailure(e: unknown): boolean {
  const text = errorText(e)
  return ['FEEDBACK_ATTACHMENT_INVALID', 'FEEDBACK_REQUEST_TOO_LARGE', 'FEEDBACK_IDEMPOTENCY_CONFLICT', 'FEEDBACK_DIAGNOSTICS_UNAVAILABLE'].some((c) => text.includes(c))
}

// A staging failure keeps its own code when it is one of the picture's; any other is the bridge's.
export function stagingError(e: unknown): string {
  const text = errorText(e)
  return text.startsWith('FEEDBACK_IMAGE_') ? text : 'FEEDBACK_IMAGE_IPC_REJECTED'
}
