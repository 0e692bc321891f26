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

namespace hopgate::store {

// Every object is created if missing or replaced with the same definition, and the triggers are
// dropped and created again inside the same implicit transaction, so applying the text again
// changes no data. Trigger names order their firing: PostgreSQL fires the AFTER statement triggers
// of one event in name order, so trg_redirections_bump (and trg_redirections_bump_truncate) have
// raised meta.version before a trg_redirections_log_* trigger reads it. A trigger with transition
// tables must serve one event, hence one per event.
const std::string_view kChangeLogSchema = R"sql(CREATE TABLE IF NOT EXISTS hopgate_changes (
    version bigint PRIMARY KEY,
    stamp   bigint NOT NULL,
    at      timestamptz NOT NULL DEFAULT now(),
    codes   text[]
);

-- A new, empty log marks the current version as a starting point, so that a map read at it can
-- be brought up to date from the log from the first change on. Nothing is listed for it, and no
-- map of an older version can use the mark: the log holds no row below it.
INSERT INTO hopgate_changes (version, stamp, codes)
    SELECT version, 1 + floor(random() * 9.2e18)::bigint, '{}' FROM meta
    WHERE id = true AND NOT EXISTS (SELECT 1 FROM hopgate_changes);

CREATE OR REPLACE FUNCTION hopgate_log_changes() RETURNS trigger AS $$
DECLARE v bigint; cs text[];
BEGIN
    SELECT version INTO v FROM meta WHERE id = true;
    IF v IS NULL THEN
        RETURN NULL;
    END IF;
    IF TG_OP = 'INSERT' THEN
        cs := ARRAY(SELECT code FROM new_rows);
    ELSIF TG_OP = 'UPDATE' THEN
        cs := ARRAY(SELECT code FROM old_rows UNION SELECT code FROM new_rows);
    ELSIF TG_OP = 'DELETE' THEN
        cs := ARRAY(SELECT code FROM old_rows);
    END IF;
    -- A second statement at the same version changed rows without a bump (the bump trigger was
    -- disabled): the version's mark changes, so no map read at it is extended from the log.
    INSERT INTO hopgate_changes AS c (version, stamp, codes)
        VALUES (v, 1 + floor(random() * 9.2e18)::bigint, cs)
        ON CONFLICT (version) DO UPDATE
        SET stamp = EXCLUDED.stamp,
            codes = CASE WHEN c.codes IS NULL OR EXCLUDED.codes IS NULL THEN NULL
                         ELSE c.codes || EXCLUDED.codes END;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS trg_redirections_log_insert ON redirections;
DROP TRIGGER IF EXISTS trg_redirections_log_update ON redirections;
DROP TRIGGER IF EXISTS trg_redirections_log_delete ON redirections;
DROP TRIGGER IF EXISTS trg_redirections_bump_truncate ON redirections;
DROP TRIGGER IF EXISTS trg_redirections_log_truncate ON redirections;

CREATE TRIGGER trg_redirections_log_insert
    AFTER INSERT ON redirections REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION hopgate_log_changes();

CREATE TRIGGER trg_redirections_log_update
    AFTER UPDATE ON redirections REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION hopgate_log_changes();

CREATE TRIGGER trg_redirections_log_delete
    AFTER DELETE ON redirections REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION hopgate_log_changes();

CREATE TRIGGER trg_redirections_bump_truncate
    AFTER TRUNCATE ON redirections
    FOR EACH STATEMENT EXECUTE FUNCTION hopgate_bump_version();

CREATE TRIGGER trg_redirections_log_truncate
    AFTER TRUNCATE ON redirections
    FOR EACH STATEMENT EXECUTE FUNCTION hopgate_log_changes();
)sql";

}  // namespace hopgate::store
