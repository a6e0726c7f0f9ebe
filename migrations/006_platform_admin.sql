-- 006_platform_admin.sql
-- Platform administration, suspension and platform bans on users; reports,
-- their actions and appeals; the audit log; automod records; the changelog.

ALTER TABLE users ADD COLUMN IF NOT EXISTS is_platform_admin BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE users ADD COLUMN IF NOT EXISTS onboarding_completed BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE users ADD COLUMN IF NOT EXISTS suspended_at TIMESTAMPTZ;
ALTER TABLE users ADD COLUMN IF NOT EXISTS suspended_reason TEXT;
ALTER TABLE users ADD COLUMN IF NOT EXISTS platform_banned_at TIMESTAMPTZ;
ALTER TABLE users ADD COLUMN IF NOT EXISTS platform_ban_reason TEXT;

CREATE TABLE IF NOT EXISTS reports (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    reporter_id UUID NOT NULL REFERENCES users(id),
    reported_user_id UUID REFERENCES users(id),
    reported_message_id UUID,
    vantle_id UUID REFERENCES vantles(id),
    category VARCHAR(50) NOT NULL,
    description TEXT,
    status VARCHAR(20) NOT NULL DEFAULT 'pending',
    severity VARCHAR(20) NOT NULL DEFAULT 'normal',
    escalated_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT chk_report_category CHECK (category IN ('spam', 'harassment', 'illegal_content', 'tos_violation', 'other')),
    CONSTRAINT chk_report_status CHECK (status IN ('pending', 'in_review', 'resolved', 'escalated', 'dismissed')),
    CONSTRAINT chk_report_severity CHECK (severity IN ('low', 'normal', 'high', 'critical'))
);

CREATE TABLE IF NOT EXISTS report_actions (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    report_id UUID NOT NULL REFERENCES reports(id) ON DELETE CASCADE,
    actor_id UUID NOT NULL REFERENCES users(id),
    action_type VARCHAR(50) NOT NULL,
    reason TEXT NOT NULL,
    metadata JSONB,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT chk_action_type CHECK (action_type IN ('warn', 'mute', 'kick', 'ban', 'platform_ban', 'suspend', 'delete_content', 'dismiss', 'override', 'escalate'))
);

CREATE TABLE IF NOT EXISTS appeals (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users(id),
    report_action_id UUID NOT NULL REFERENCES report_actions(id),
    content TEXT NOT NULL,
    status VARCHAR(20) NOT NULL DEFAULT 'pending',
    reviewed_by UUID REFERENCES users(id),
    review_reason TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    reviewed_at TIMESTAMPTZ,
    UNIQUE (user_id, report_action_id),
    CONSTRAINT chk_appeal_status CHECK (status IN ('pending', 'upheld', 'overturned', 'modified'))
);

CREATE TABLE IF NOT EXISTS audit_log (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    actor_id UUID REFERENCES users(id),
    action_type VARCHAR(100) NOT NULL,
    target_type VARCHAR(50) NOT NULL,
    target_id UUID,
    vantle_id UUID REFERENCES vantles(id),
    metadata JSONB,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT chk_target_type CHECK (target_type IN ('user', 'vantle', 'message', 'role', 'channel', 'report', 'appeal', 'config', 'automod_rule', 'seasonal'))
);

CREATE TABLE IF NOT EXISTS automod_rules (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    scope VARCHAR(20) NOT NULL,
    vantle_id UUID REFERENCES vantles(id),
    rule_type VARCHAR(50) NOT NULL,
    config JSONB NOT NULL,
    action VARCHAR(20) NOT NULL,
    enabled BOOLEAN NOT NULL DEFAULT TRUE,
    created_by UUID NOT NULL REFERENCES users(id),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT chk_automod_scope CHECK (scope IN ('platform', 'vantle')),
    CONSTRAINT chk_automod_rule_type CHECK (rule_type IN ('keyword', 'rate_limit', 'account_age', 'duplicate', 'slow_mode')),
    CONSTRAINT chk_automod_action CHECK (action IN ('flag', 'remove', 'mute', 'ban'))
);

CREATE TABLE IF NOT EXISTS automod_triggers (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    rule_id UUID NOT NULL REFERENCES automod_rules(id) ON DELETE CASCADE,
    user_id UUID NOT NULL REFERENCES users(id),
    message_id UUID,
    vantle_id UUID NOT NULL REFERENCES vantles(id),
    matched_content TEXT,
    action_taken VARCHAR(20) NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS changelog (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    title VARCHAR(200) NOT NULL,
    description TEXT NOT NULL,
    image_url TEXT,
    published_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by UUID NOT NULL REFERENCES users(id)
);

CREATE INDEX IF NOT EXISTS idx_reports_status ON reports(status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_reports_vantle ON reports(vantle_id, status);
CREATE INDEX IF NOT EXISTS idx_reports_reporter ON reports(reporter_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_reports_reported_user ON reports(reported_user_id);
CREATE INDEX IF NOT EXISTS idx_report_actions_report ON report_actions(report_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_appeals_user ON appeals(user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_appeals_status ON appeals(status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_log_vantle ON audit_log(vantle_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_log_actor ON audit_log(actor_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_log_target ON audit_log(target_type, target_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_automod_rules_scope ON automod_rules(scope, vantle_id);
CREATE INDEX IF NOT EXISTS idx_automod_triggers_user ON automod_triggers(user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_automod_triggers_vantle ON automod_triggers(vantle_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_changelog_published ON changelog(published_at DESC);
