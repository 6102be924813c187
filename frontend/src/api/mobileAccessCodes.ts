// Phone-access failures: their code and its catalogue text.

// The catalogue key for a phone-access error code.
export function mobileErrorKey(code: string | null | undefined): string {
  switch (code) {
    case 'MOBILE_UNAVAILABLE': return 'mobileAccess.unavailable'
    case 'UNAUTHORIZED': return 'mobileAccess.sessionFailed'
    case 'NETWORK_ERROR':
    case 'TIMEOUT': return 'mobileAccess.connectionFailed'
    case 'MOBILE_SCOPE_REQUIRED': return 'mobileAccess.selectScope'
    case 'MOBILE_SCOPE_REDUCED': return 'mobileAccess.scopeReduced'
    case 'MOBILE_CONNECTION_REPLACED': return 'mobileAccess.connectionReplaced'
    default: return 'mobileAccess.failed'
  }
}

// The code of a failure: the text before the first "|", a leading "Error: " removed.
export function failureCode(text: string): string {
  return text.replace(/^Error: /, '').split('|')[0].trim()
}
