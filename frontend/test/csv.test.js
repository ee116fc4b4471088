import { describe, expect, it } from 'vitest'
import { csvField, csvText, decimalText } from '../src/utils/csv'

describe('a CSV field', () => {
  it.each([
    ['missing', undefined, ''],
    ['null', null, ''],
    ['empty text', '', ''],
    ['plain text', 'plain', 'plain'],
    ['blanks kept', ' a b ', ' a b '],
    ['comma', 'a,b', '"a,b"'],
    ['double quote, doubled', 'say "hi"', '"say ""hi"""'],
    ['lone quote', '"', '""""'],
    ['line feed', 'line1\nline2', '"line1\nline2"'],
    ['carriage return alone', 'line1\rline2', '"line1\rline2"'],
    ['CR LF', 'a\r\n', '"a\r\n"'],
    ['Chinese text', '测试商品 第1页', '测试商品 第1页'],
    ['full-width comma is no separator', '红色，大号', '红色，大号'],
    ['Chinese text with a comma', '颜色:红,尺码:M', '"颜色:红,尺码:M"'],
    ['markup stays text', '<b>x</b>', '<b>x</b>'],
    ['integer', 42, '42'],
    ['zero', 0, '0'],
    ['negative zero', -0, '0'],
    ['negative', -3, '-3'],
    ['decimal', 101.5, '101.5'],
    ['shortest round trip', 0.1 + 0.2, '0.30000000000000004'],
    ['large number without exponent', 1e21, '1000000000000000000000'],
    ['large decimal without exponent', 1.2345e25, '12345000000000000000000000'],
    ['small number without exponent', 1.5e-7, '0.00000015'],
    ['negative small number', -2e-7, '-0.0000002'],
    ['true', true, '1'],
    ['false', false, ''],
    ['date as milliseconds', new Date(1700000000123), '1700000000123'],
    ['images as one text', 'https://img.example.com/a.jpg,https://img.example.com/b.jpg', '"https://img.example.com/a.jpg,https://img.example.com/b.jpg"'],
    ['images as a list', ['https://img.example.com/a.jpg', 'https://img.example.com/b.jpg'], '"[""https://img.example.com/a.jpg"",""https://img.example.com/b.jpg""]"'],
    ['one-element list', ['x'], '"[""x""]"'],
    ['object', { a: 1 }, '"{""a"":1}"'],
    ['empty list', [], '[]'],
  ])('%s', (_, value, expected) => {
    expect(csvField(value)).toBe(expected)
  })

  it('writes numbers as plain decimals that read back as the same number', () => {
    for (const n of [1e-7, 123e-20, 9.999e-7, 5e-324, 1e21, 1.7976931348623157e308, -1.5e22, 1234.5678]) {
      const text = decimalText(n)
      expect(text).not.toMatch(/e/i)
      expect(Number(text)).toBe(n)
    }
  })
})

describe('a CSV file', () => {
  const columns = [
    { label: '标题', field: 'title' },
    { label: '价格,元', field: 'price' },
    { label: '采集SKU', field: 'fetch_sku' },
    { label: '备注', field: 'remark' },
  ]

  it('has the labels unquoted, one record per row, every line ended by a line feed, no byte-order mark', () => {
    const text = csvText(columns, [
      { title: '商品A', price: 12.5, fetch_sku: true, remark: null },
      { title: 'B "特价"', price: 3, fetch_sku: false, remark: '多行\n备注' },
      { title: 'C', other: 'not a column' },
    ])
    expect(text).toBe(
      '标题,价格,元,采集SKU,备注\n' + '商品A,12.5,1,\n' + '"B ""特价""",3,,"多行\n备注"\n' + 'C,,,\n',
    )
    expect(text.charCodeAt(0)).not.toBe(0xfeff)
  })

  it('holds only the header line when there are no rows', () => {
    expect(csvText(columns, [])).toBe('标题,价格,元,采集SKU,备注\n')
  })
})
