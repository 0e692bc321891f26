#include "store/store.h"

namespace hopgate::store {

// PostgreSQL runs a simple query of several statements as one implicit transaction, so the text
// applies whole or not at all, and the trigger is dropped and recreated with no gap in which a
// committed change could go unbumped. It must never be split at semicolons: the function body
// holds semicolons inside its dollar quotes.
const std::string_view kSchema = R"sql(CREATE TABLE IF NOT EXISTS redirections (
    code         text PRIMARY KEY,
    target_url   text NOT NULL,
    expires_at   timestamptz,
    fallback_url text,
    tracking     text NOT NULL DEFAULT 'full' CHECK (tracking IN ('none','counter','full')),
    ctime        timestamptz NOT NULL DEFAULT now(),
    mtime        timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS meta (
    id         boolean PRIMARY KEY DEFAULT true CHECK (id),
    version    bigint NOT NULL DEFAULT 0,
    updated_at timestamptz NOT NULL DEFAULT now()
);

INSERT INTO meta (id) VALUES (true) ON CONFLICT (id) DO NOTHING;

CREATE TABLE IF NOT EXISTS click_counters (
    code  text NOT NULL,
    day   date NOT NULL,
    count bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (code, day)
);

CREATE TABLE IF NOT EXISTS click_events (
    id           bigserial PRIMARY KEY,
    code         text NOT NULL,
    ts           timestamptz NOT NULL DEFAULT now(),
    ip           inet,
    user_agent   text,
    referrer     text,
    country_code char(2)
);

CREATE OR REPLACE FUNCTION hopgate_bump_version() RETURNS trigger AS $$
DECLARE v bigint;
BEGIN
    UPDATE meta SET version = version + 1, updated_at = now() WHERE id = true
        RETURNING version INTO v;
    PERFORM pg_notify('redirections_changed', v::text);
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS trg_redirections_bump ON redirections;

CREATE TRIGGER trg_redirections_bump
    AFTER INSERT OR UPDATE OR DELETE ON redirections
    FOR EACH STATEMENT EXECUTE FUNCTION hopgate_bump_version();
)sql";

}  // namespace hopgate::store
