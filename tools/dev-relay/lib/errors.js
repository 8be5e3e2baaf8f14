'use strict';
// Every refusal of the relay: an HTTP status, a snake_case code and a Chinese message the client
// can show as it stands.

const MESSAGES = {
  bad_request: [400, '请求格式无效'],
  bad_json: [400, '请求内容不是有效的 JSON'],
  bad_content_type: [400, '请求内容类型必须是 application/json'],
  bad_query: [400, '请求参数无效'],
  invalid_envelope: [400, '消息格式无效'],
  invalid_wrapped_key: [400, '群密钥封装格式无效'],
  invalid_media: [400, '语音文件无效'],
  invalid_ack: [400, '同步确认位置无效'],
  websocket_required: [400, '此地址只接受 WebSocket 连接'],
  missing_signature: [401, '请求缺少签名信息'],
  invalid_headers: [401, '请求签名信息格式无效'],
  invalid_signature: [401, '请求签名无效'],
  stale_request: [401, '请求时间无效，请校准系统时间后重试'],
  replayed_nonce: [401, '请求已被使用，请重新发送'],
  registration_required: [401, '访问码无效或缺失'],
  registration_unexpected: [401, '此服务不需要访问码'],
  not_member: [403, '你不是该群的成员'],
  not_owner: [403, '只有群主可以执行此操作'],
  sender_mismatch: [403, '消息发送者与请求设备不一致'],
  ticket_required: [403, '请先获取有效的群参与凭证'],
  invite_secret_invalid: [403, '邀请码无效'],
  not_found: [404, '找不到请求的内容'],
  invite_not_found: [404, '邀请不存在或已失效'],
  media_not_found: [404, '语音已过期或暂时不可用'],
  method_not_allowed: [405, '不支持此请求方法'],
  group_exists: [409, '群标识已被使用'],
  group_full: [409, '群成员已满'],
  invite_conflict: [409, '邀请标识已被使用'],
  key_epoch_conflict: [409, '群密钥已更新，请重新同步'],
  message_conflict: [409, '同一消息标识已用于不同内容'],
  media_conflict: [409, '同一语音标识已用于不同内容'],
  rotation_conflict: [409, '同一轮换标识已用于不同内容'],
  encryption_key_conflict: [409, '本机加密公钥与已登记的不一致'],
  encryption_key_missing: [409, '尚未登记本机加密公钥，请重新连接后重试'],
  invite_revoked: [410, '邀请已被撤销'],
  invite_expired: [410, '邀请已过期'],
  invite_used_up: [410, '邀请使用次数已满'],
  invite_stale: [410, '群密钥已轮换，旧邀请码失效'],
  body_too_large: [413, '请求内容过大'],
  client_upgrade_required: [426, '请更新露玛瑞后继续参与讨论'],
  rate_limited: [429, '请求过于频繁，请稍后重试'],
  internal_error: [500, '服务内部错误'],
  media_storage_full: [507, '群语音存储空间已满'],
};

class RelayError extends Error {
  // detail: an English note for the request log only (never sent).
  constructor(code, detail, { status, message, extra } = {}) {
    const known = MESSAGES[code] || MESSAGES.bad_request;
    super(detail || code);
    this.code = code;
    this.status = status || known[0];
    this.userMessage = message || known[1];
    this.extra = extra;
  }

  body() {
    return { error: { code: this.code, message: this.userMessage, ...(this.extra || {}) } };
  }
}

module.exports = { RelayError, MESSAGES };
