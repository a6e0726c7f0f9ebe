-- Single-use codes that carry a signed-in user from one web domain to
-- another; only a digest of each code is stored.
CREATE TABLE IF NOT EXISTS auth_exchange_codes (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    code_hash VARCHAR(255) NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    used BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX idx_exchange_codes_hash ON auth_exchange_codes(code_hash);
CREATE INDEX idx_exchange_codes_expires ON auth_exchange_codes(expires_at);
