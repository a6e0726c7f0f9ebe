-- Chat messages are edited and deleted by id, and the history's cursor is
-- a message id: without an index on it each of those reads the whole
-- table. The table is a hypertable, so a unique index would have to carry
-- created_at as well; a plain index on id is what the look-ups need.
CREATE INDEX IF NOT EXISTS idx_messages_id ON messages(id);
