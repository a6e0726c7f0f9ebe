-- Each change of a chat message counts its version: 1 as created, one more
-- for each edit, bumped by the edit's own UPDATE while it holds the row, so
-- the versions follow the order in which the changes commit. Events carry
-- the version, and every server instance hands a message's events to its
-- sockets in that order, whichever instance published them.
ALTER TABLE messages ADD COLUMN IF NOT EXISTS version BIGINT NOT NULL DEFAULT 1;
