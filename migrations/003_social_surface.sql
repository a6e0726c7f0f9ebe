-- Social surface: one namespace shared by user names and vantle slugs,
-- richer posts, showcases, badges and social page settings.

CREATE TABLE IF NOT EXISTS namespace (
    name VARCHAR(64) PRIMARY KEY,
    entity_type VARCHAR(10) NOT NULL CHECK (entity_type IN ('user', 'vantle')),
    entity_id UUID NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- Users claim their names before vantles, so on a clash the user keeps it.
INSERT INTO namespace (name, entity_type, entity_id, created_at)
SELECT LOWER(username), 'user', id, created_at FROM users
ON CONFLICT DO NOTHING;

INSERT INTO namespace (name, entity_type, entity_id, created_at)
SELECT LOWER(slug), 'vantle', id, created_at FROM vantles
ON CONFLICT DO NOTHING;

ALTER TABLE posts ADD COLUMN IF NOT EXISTS media_urls TEXT[] DEFAULT '{}';
ALTER TABLE posts ADD COLUMN IF NOT EXISTS vantle_id UUID REFERENCES vantles(id);
ALTER TABLE posts ADD COLUMN IF NOT EXISTS post_type VARCHAR(20) NOT NULL DEFAULT 'post';

CREATE INDEX IF NOT EXISTS idx_posts_vantle ON posts(vantle_id, created_at DESC) WHERE vantle_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS showcase_items (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    item_type VARCHAR(20) NOT NULL CHECK (item_type IN ('post', 'media', 'link')),
    post_id UUID REFERENCES posts(id) ON DELETE SET NULL,
    media_url TEXT,
    link_url TEXT,
    link_title TEXT,
    link_description TEXT,
    link_image TEXT,
    position INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_showcase_user ON showcase_items(user_id, position);

CREATE TABLE IF NOT EXISTS badges (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(64) NOT NULL,
    description TEXT,
    icon VARCHAR(32),
    color VARCHAR(7),
    badge_type VARCHAR(20) NOT NULL CHECK (badge_type IN ('milestone', 'custom', 'hidden')),
    vantle_id UUID REFERENCES vantles(id) ON DELETE CASCADE,
    criteria JSONB,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_badges_vantle ON badges(vantle_id) WHERE vantle_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_badges_type ON badges(badge_type);

CREATE TABLE IF NOT EXISTS user_badges (
    user_id UUID NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    badge_id UUID NOT NULL REFERENCES badges(id) ON DELETE CASCADE,
    awarded_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    awarded_by UUID REFERENCES users(id) ON DELETE SET NULL,
    PRIMARY KEY (user_id, badge_id)
);

CREATE TABLE IF NOT EXISTS user_social_settings (
    user_id UUID PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    layout_style VARCHAR(20) NOT NULL DEFAULT 'wall',
    vibe_mode VARCHAR(20) NOT NULL DEFAULT 'quick',
    accent_color VARCHAR(7),
    accent_secondary VARCHAR(7),
    background_type VARCHAR(20),
    background_value TEXT,
    banner_url TEXT,
    card_opacity REAL NOT NULL DEFAULT 1.0,
    card_blur INTEGER NOT NULL DEFAULT 0,
    custom_links JSONB NOT NULL DEFAULT '[]',
    featured_people UUID[] NOT NULL DEFAULT '{}',
    show_vantles BOOLEAN NOT NULL DEFAULT TRUE,
    show_people BOOLEAN NOT NULL DEFAULT TRUE,
    status_text VARCHAR(128),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
