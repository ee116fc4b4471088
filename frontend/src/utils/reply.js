// Reply objects of the program ({errcode, errmsg?, data?, extra?, filePath?, pageCount?}) and of the
// remote service ({errcode, errmsg?, data?}): errcode absent or 0 is success.

export function isFailedReply(reply) {
  if (reply === null || typeof reply !== 'object') return false
  const code = reply.errcode
  return code !== undefined && code !== null && code !== '' && Number(code) !== 0
}

// Resolves with the program's reply, or fails with its errmsg (a reply without one fails with the empty
// text, which errorText shows as "未知错误").
//   const { data, extra } = await bridgeReply(LocalApiGet('goods_task.get', id))
export async function bridgeReply(call) {
  const reply = await call
  if (isFailedReply(reply)) throw reply.errmsg ?? ''
  return reply ?? {}
}
