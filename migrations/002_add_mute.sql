-- A member is muted while muted_until lies in the future.
ALTER TABLE vantle_members ADD COLUMN IF NOT EXISTS muted_until TIMESTAMPTZ;
