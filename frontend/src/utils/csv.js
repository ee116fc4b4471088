// The CSV text of a list export. Rules: a header line of the column labels (not quoted), then one record
// per row, every line ended by "\n", no byte-order mark. A value is quoted (its double quotes doubled)
// only when it holds a comma, a double quote, a line feed or a carriage return.

// A number as plain decimal digits, never in exponent form: the shortest text that reads back as the
// same number (integers without a decimal point).
export function decimalText(n) {
  if (!Number.isFinite(n)) return String(n)
  const text = String(n)
  const e = text.indexOf('e')
  if (e < 0) return text
  const sign = text.startsWith('-') ? '-' : ''
  const mantissa = text.slice(sign.length, e)
  const exponent = Number(text.slice(e + 1))
  const point = mantissa.indexOf('.')
  const digits = mantissa.replace('.', '')
  // Position of the decimal point within `digits` once the exponent is applied.
  const at = (point < 0 ? mantissa.length : point) + exponent
  if (at <= 0) return `${sign}0.${'0'.repeat(-at)}${digits}`
  if (at >= digits.length) return sign + digits + '0'.repeat(at - digits.length)
  return `${sign}${digits.slice(0, at)}.${digits.slice(at)}`
}

// A cell value as its text in the file, before quoting.
export function csvValueText(value) {
  if (value === undefined || value === null) return ''
  if (typeof value === 'string') return value
  if (typeof value === 'number') return decimalText(value)
  if (typeof value === 'bigint') return value.toString()
  if (typeof value === 'boolean') return value ? '1' : ''
  if (value instanceof Date) return String(value.getTime())
  if (typeof value === 'object') return JSON.stringify(value)
  return String(value)
}

const NEEDS_QUOTES = /[",\n\r]/

// A cell value as it is written in a record.
export function csvField(value) {
  const text = csvValueText(value)
  return NEEDS_QUOTES.test(text) ? `"${text.replaceAll('"', '""')}"` : text
}

// The whole file: `columns` are column definitions ({label, field}), `rows` the row objects.
export function csvText(columns, rows) {
  const cols = Array.isArray(columns) ? columns : []
  const lines = [cols.map((c) => (c?.label === undefined || c?.label === null ? '' : String(c.label))).join(',')]
  for (const row of rows ?? []) {
    lines.push(cols.map((c) => csvField(row?.[c?.field])).join(','))
  }
  return lines.map((line) => line + '\n').join('')
}
