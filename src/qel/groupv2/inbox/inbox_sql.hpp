#pragma once

// SQL text shared by the Inbox store's files.

// The thirteen binding columns of a live delivery ref with its body, in
// the order scanInboxDeliveryBinding reads them; the statement goes on
// with its WHERE clause.
#define QEL_INBOX_LIVE_BINDING_SELECT                                                                         \
  "SELECT d.delivery_id, d.body_id, d.recipient_token, d.owner_pub, d.device_id, b.group_id, b.group_seq, "   \
  "b.message_id, b.ciphertext_hash, d.state, COALESCE(d.terminal_at, 0), b.expires_at, b.ciphertext IS NULL " \
  "FROM group_v2_inbox_delivery_refs d JOIN group_v2_inbox_bodies b ON b.body_id = d.body_id "
