-- A merchant database as an earlier version left it: transfers without the seven columns added
-- later, a webhook outbox and input reservations without theirs, the first version row only, and
-- two "reserved" rows for one wallet input (the rule a later unique index enforces).
CREATE TABLE merchants (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO merchants VALUES ('mrc_000000000000000000000001', 'Old Shop', 'active', 1600000000, 1600000000);

CREATE TABLE transfers (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  wallet_id TEXT NOT NULL,
  to_address TEXT NOT NULL,
  amount INTEGER NOT NULL,
  fee INTEGER NOT NULL,
  fee_mode TEXT NOT NULL,
  fee_safety REAL NOT NULL DEFAULT 1.1,
  max_auto_fee INTEGER NOT NULL DEFAULT 0,
  idempotency_key TEXT NOT NULL DEFAULT '',
  txid TEXT NOT NULL DEFAULT '',
  raw_tx_hex TEXT NOT NULL DEFAULT '',
  vweight INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  last_status TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  confirmed_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO transfers (id, merchant_id, wallet_id, to_address, amount, fee, fee_mode, txid, state, confirmed_at,
                       created_at, updated_at)
VALUES ('tr_000000000000000000000001', 'mrc_000000000000000000000001', 'wal_000000000000000000000001',
        'tvlr1oldrecipient', 5000, 20, 'auto', 'aa11', 'confirmed', 1600000600, 1600000000, 1600000600);

CREATE TABLE schema_migrations (
  version TEXT PRIMARY KEY,
  checksum TEXT NOT NULL DEFAULT '',
  applied_at INTEGER NOT NULL
);
INSERT INTO schema_migrations VALUES ('v38_commercial_hardening', 'builtin', 1600000000);

CREATE TABLE input_reservations (
  reservation_id TEXT PRIMARY KEY,
  wallet_id TEXT NOT NULL,
  transfer_id TEXT NOT NULL,
  attempt_id TEXT NOT NULL DEFAULT '',
  gidx INTEGER NOT NULL DEFAULT 0,
  key_image TEXT NOT NULL DEFAULT '',
  amount INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  expires_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO input_reservations (reservation_id, wallet_id, transfer_id, gidx, state, created_at, updated_at)
VALUES ('rsv_000000000000000000000001', 'wal_000000000000000000000001', 'tr_000000000000000000000001', 77,
        'reserved', 1600000000, 1600000000),
       ('rsv_000000000000000000000002', 'wal_000000000000000000000001', 'tr_000000000000000000000002', 77,
        'reserved', 1600000001, 1600000001);

CREATE TABLE webhook_outbox (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL,
  endpoint_id TEXT NOT NULL,
  sequence_no INTEGER NOT NULL,
  delivery_id TEXT NOT NULL,
  state TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO webhook_outbox VALUES ('whq_000000000000000000000001', 'evt_000000000000000000000001',
                                   'wh_000000000000000000000001', 1, 'dlv_000000000000000000000001', 'pending',
                                   '{"type":"transfer.confirmed"}', 1600000000, 1600000000);
