-- Development and test stand-in for TimescaleDB's create_hypertable().
--
-- TimescaleDB cannot be installed on our dev and CI machines, yet the first
-- migration turns `messages` and `direct_messages` into hypertables. This
-- file gives those databases a function of the same name and calling form
-- that performs the same precondition checks (so a schema change that a real
-- TimescaleDB would refuse is refused here too) and records the table, but
-- leaves it an ordinary table: no chunks, no time partitioning.
--
-- Installed by the database preparation scripts, never by a migration.
-- Safe to run more than once.

CREATE SCHEMA IF NOT EXISTS _standin;

CREATE TABLE IF NOT EXISTS _standin.hypertables (
    hypertable_id SERIAL PRIMARY KEY,
    relid OID NOT NULL UNIQUE,
    schema_name NAME NOT NULL,
    table_name NAME NOT NULL,
    time_column_name NAME NOT NULL,
    chunk_time_interval TEXT,
    registered_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- The role that runs the migrations is not necessarily the one that
-- installed this file.
GRANT USAGE ON SCHEMA _standin TO PUBLIC;
GRANT SELECT, INSERT, DELETE ON _standin.hypertables TO PUBLIC;
GRANT USAGE, SELECT ON SEQUENCE _standin.hypertables_hypertable_id_seq TO PUBLIC;

CREATE OR REPLACE FUNCTION public.create_hypertable(
    relation regclass,
    time_column_name name,
    partitioning_column name DEFAULT NULL,
    number_partitions integer DEFAULT NULL,
    chunk_time_interval anyelement DEFAULT NULL::bigint,
    create_default_indexes boolean DEFAULT true,
    if_not_exists boolean DEFAULT false,
    partitioning_func regproc DEFAULT NULL,
    migrate_data boolean DEFAULT false
)
RETURNS TABLE (hypertable_id integer, schema_name name, table_name name, created boolean)
LANGUAGE plpgsql
AS $func$
#variable_conflict use_variable
DECLARE
    v_schema name;
    v_table name;
    v_relkind "char";
    v_attnum smallint;
    v_atttype regtype;
    v_id integer;
    v_index_name name;
    v_offending name;
    v_has_rows boolean;
BEGIN
    IF relation IS NULL THEN
        RAISE EXCEPTION 'relation cannot be NULL' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF time_column_name IS NULL THEN
        RAISE EXCEPTION 'time column cannot be NULL' USING ERRCODE = 'invalid_parameter_value';
    END IF;

    SELECT n.nspname, c.relname, c.relkind
      INTO v_schema, v_table, v_relkind
      FROM pg_catalog.pg_class c
      JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
     WHERE c.oid = relation;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'relation with OID % does not exist', relation::oid
            USING ERRCODE = 'undefined_table';
    END IF;
    IF v_relkind <> 'r' THEN
        RAISE EXCEPTION 'table "%" is not a plain table', v_table
            USING ERRCODE = 'wrong_object_type',
                  HINT = 'Only ordinary tables can be turned into hypertables.';
    END IF;

    -- Forget tables that were dropped since they were registered, so that a
    -- recreated table of the same name is treated as new.
    DELETE FROM _standin.hypertables h
     WHERE NOT EXISTS (SELECT 1 FROM pg_catalog.pg_class c WHERE c.oid = h.relid);

    SELECT h.hypertable_id INTO v_id
      FROM _standin.hypertables h
     WHERE h.relid = relation::oid;
    IF FOUND THEN
        IF if_not_exists THEN
            RAISE NOTICE 'table "%" is already a hypertable, skipping', v_table;
            RETURN QUERY SELECT v_id, v_schema, v_table, false;
            RETURN;
        END IF;
        RAISE EXCEPTION 'table "%" is already a hypertable', v_table
            USING ERRCODE = 'TS110';
    END IF;

    IF partitioning_column IS NOT NULL OR number_partitions IS NOT NULL
       OR partitioning_func IS NOT NULL THEN
        RAISE EXCEPTION 'space partitioning is not supported by the TimescaleDB stand-in'
            USING ERRCODE = 'feature_not_supported';
    END IF;

    SELECT a.attnum, a.atttypid::regtype
      INTO v_attnum, v_atttype
      FROM pg_catalog.pg_attribute a
     WHERE a.attrelid = relation
       AND a.attname = time_column_name
       AND a.attnum > 0
       AND NOT a.attisdropped;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'column "%" does not exist', time_column_name
            USING ERRCODE = 'undefined_column',
                  HINT = format('The time column must be a column of table "%s".', v_table);
    END IF;

    IF v_atttype NOT IN ('timestamp without time zone'::regtype,
                         'timestamp with time zone'::regtype,
                         'date'::regtype,
                         'smallint'::regtype,
                         'integer'::regtype,
                         'bigint'::regtype) THEN
        RAISE EXCEPTION 'invalid type for dimension "%"', time_column_name
            USING ERRCODE = 'invalid_parameter_value',
                  HINT = 'Use an integer, timestamp, timestamptz or date type.';
    END IF;

    -- Rows are spread over chunks by time, so any uniqueness must be
    -- decidable within one chunk: every unique key has to contain the time
    -- column among its key (not INCLUDE) columns.
    SELECT ic.relname INTO v_offending
      FROM pg_catalog.pg_index i
      JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid
     WHERE i.indrelid = relation
       AND i.indisunique
       AND NOT v_attnum = ANY ((i.indkey::int2[])[0:i.indnkeyatts - 1])
     ORDER BY ic.relname
     LIMIT 1;
    IF FOUND THEN
        RAISE EXCEPTION 'cannot create a unique index without the column "%" (used in partitioning)',
                time_column_name
            USING ERRCODE = 'TS103',
                  DETAIL = format('Index "%s" of table "%s" does not include it.', v_offending, v_table);
    END IF;

    EXECUTE format('SELECT EXISTS (SELECT 1 FROM %s)', relation) INTO STRICT v_has_rows;
    IF v_has_rows AND NOT migrate_data THEN
        RAISE EXCEPTION 'table "%" is not empty', v_table
            USING ERRCODE = 'TS102',
                  HINT = 'Pass migrate_data => true to convert a table that holds rows.';
    END IF;

    -- Hypertable time columns are always NOT NULL.
    EXECUTE format('ALTER TABLE %s ALTER COLUMN %I SET NOT NULL', relation, time_column_name);

    IF create_default_indexes THEN
        v_index_name := format('%s_%s_idx', v_table, time_column_name);
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %s (%I DESC)',
                       v_index_name, relation, time_column_name);
    END IF;

    INSERT INTO _standin.hypertables AS h
           (relid, schema_name, table_name, time_column_name, chunk_time_interval)
    VALUES (relation::oid, v_schema, v_table, time_column_name, chunk_time_interval::text)
    RETURNING h.hypertable_id INTO v_id;

    RETURN QUERY SELECT v_id, v_schema, v_table, true;
END
$func$;
