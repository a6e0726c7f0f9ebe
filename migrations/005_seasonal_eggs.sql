-- Seasonal decorations: the element catalogue and the schedule of eggs.

CREATE TABLE IF NOT EXISTS seasonal_elements (
    id VARCHAR(100) PRIMARY KEY,
    theme VARCHAR(20) NOT NULL,
    name VARCHAR(100) NOT NULL,
    description TEXT,
    layer_type VARCHAR(10) NOT NULL DEFAULT 'primary',
    artist VARCHAR(100),
    added_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT chk_se_theme CHECK (theme IN ('cyberpunk', 'spacestation', 'liquidglass', 'neonminimal')),
    CONSTRAINT chk_se_layer CHECK (layer_type IN ('primary', 'micro'))
);

-- An egg's theme and layer are checked on their own, not against its element.
CREATE TABLE IF NOT EXISTS seasonal_eggs (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    theme VARCHAR(20) NOT NULL,
    element_id VARCHAR(100) NOT NULL REFERENCES seasonal_elements(id),
    layer VARCHAR(10) NOT NULL DEFAULT 'primary',
    position VARCHAR(50) NOT NULL DEFAULT 'drift-right',
    opacity REAL NOT NULL DEFAULT 0.1,
    start_date TIMESTAMPTZ NOT NULL,
    end_date TIMESTAMPTZ,
    enabled BOOLEAN NOT NULL DEFAULT TRUE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT chk_egg_theme CHECK (theme IN ('cyberpunk', 'spacestation', 'liquidglass', 'neonminimal')),
    CONSTRAINT chk_egg_layer CHECK (layer IN ('primary', 'micro'))
);

CREATE INDEX idx_seasonal_eggs_active ON seasonal_eggs(theme, enabled, start_date, end_date);

INSERT INTO seasonal_elements (id, theme, name, description, layer_type, artist) VALUES
    ('artemis-ii', 'spacestation', 'Artemis II Capsule', 'Capsule silhouette drifting across the starfield', 'primary', 'Davrel'),
    ('morse-star', 'spacestation', 'Morse Star', 'A single star blinking VANTLE in morse code', 'micro', 'Davrel'),
    ('flying-car', 'cyberpunk', 'Flying Car', 'Flying car silhouette crossing the skyline', 'primary', 'Davrel'),
    ('neon-sign', 'cyberpunk', 'Neon Sign', 'A tiny neon sign on a building that changes text each cycle', 'micro', 'Davrel'),
    ('jellyfish', 'liquidglass', 'Jellyfish', 'Jellyfish silhouette drifting through refractions', 'primary', 'Davrel'),
    ('prism-rainbow', 'liquidglass', 'Prism Rainbow', 'A faint rainbow arc that appears and fades over 60 seconds', 'micro', 'Davrel'),
    ('glitch', 'neonminimal', 'Glitch', 'Brief glitch effect on the breathing line', 'primary', 'Davrel'),
    ('wandering-pixel', 'neonminimal', 'Wandering Pixel', 'A single lit pixel in a different position each session', 'micro', 'Davrel');

-- The dates carry no zone: the migration session runs in UTC, so they mean
-- midnight UTC.
INSERT INTO seasonal_eggs (theme, element_id, layer, position, opacity, start_date, end_date, enabled) VALUES
    ('spacestation', 'artemis-ii', 'primary', 'drift-right', 0.12, '2026-04-01', '2026-12-31', TRUE);
