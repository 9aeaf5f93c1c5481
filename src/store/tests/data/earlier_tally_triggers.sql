
CREATE TRIGGER IF NOT EXISTS copies_tally_insert AFTER INSERT ON copies
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT f.event_id, f.card_id, f.card_label,
         n.verified + (s.sign < 0) * (-(NEW.status = 'verified')),
         n.unfinished + (s.sign < 0) * (-(NEW.status IN ('pending', 'copied'))),
         n.failed + (s.sign < 0) * (-(NEW.status = 'failed')),
         n.removed + (s.sign < 0) * (-(NEW.status = 'removed')),
         s.sign, s.sign * f.size
    FROM files f, (SELECT -1 AS sign UNION ALL SELECT 1) s,
         (SELECT count(*) FILTER (WHERE status = 'verified') AS verified,
                 count(*) FILTER (WHERE status IN ('pending', 'copied')) AS unfinished,
                 count(*) FILTER (WHERE status = 'failed') AS failed,
                 count(*) FILTER (WHERE status = 'removed') AS removed
            FROM copies WHERE file_id = NEW.file_id) n
   WHERE f.id = NEW.file_id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT event_id, card_id, NEW.location_id, NEW.status, 1, size FROM files WHERE id = NEW.file_id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS copies_tally_update AFTER UPDATE OF file_id, location_id, status ON copies
WHEN OLD.file_id = NEW.file_id AND (OLD.location_id IS NOT NEW.location_id OR OLD.status IS NOT NEW.status)
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT f.event_id, f.card_id, f.card_label,
         n.verified + (s.sign < 0) * ((OLD.status = 'verified') - (NEW.status = 'verified')),
         n.unfinished + (s.sign < 0) * ((OLD.status IN ('pending', 'copied')) - (NEW.status IN ('pending', 'copied'))),
         n.failed + (s.sign < 0) * ((OLD.status = 'failed') - (NEW.status = 'failed')),
         n.removed + (s.sign < 0) * ((OLD.status = 'removed') - (NEW.status = 'removed')),
         s.sign, s.sign * f.size
    FROM files f, (SELECT -1 AS sign UNION ALL SELECT 1) s,
         (SELECT count(*) FILTER (WHERE status = 'verified') AS verified,
                 count(*) FILTER (WHERE status IN ('pending', 'copied')) AS unfinished,
                 count(*) FILTER (WHERE status = 'failed') AS failed,
                 count(*) FILTER (WHERE status = 'removed') AS removed
            FROM copies WHERE file_id = NEW.file_id) n
   WHERE f.id = NEW.file_id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT f.event_id, f.card_id, x.location_id, x.status, x.sign, x.sign * f.size
    FROM files f, (SELECT -1 AS sign, OLD.location_id AS location_id, OLD.status AS status
                   UNION ALL SELECT 1, NEW.location_id, NEW.status) x
   WHERE f.id = NEW.file_id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS copies_tally_move AFTER UPDATE OF file_id ON copies
WHEN OLD.file_id IS NOT NEW.file_id
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT f.event_id, f.card_id, f.card_label,
         n.verified + (s.sign < 0) * ((OLD.status = 'verified')),
         n.unfinished + (s.sign < 0) * ((OLD.status IN ('pending', 'copied'))),
         n.failed + (s.sign < 0) * ((OLD.status = 'failed')),
         n.removed + (s.sign < 0) * ((OLD.status = 'removed')),
         s.sign, s.sign * f.size
    FROM files f, (SELECT -1 AS sign UNION ALL SELECT 1) s,
         (SELECT count(*) FILTER (WHERE status = 'verified') AS verified,
                 count(*) FILTER (WHERE status IN ('pending', 'copied')) AS unfinished,
                 count(*) FILTER (WHERE status = 'failed') AS failed,
                 count(*) FILTER (WHERE status = 'removed') AS removed
            FROM copies WHERE file_id = OLD.file_id) n
   WHERE f.id = OLD.file_id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT f.event_id, f.card_id, f.card_label,
         n.verified + (s.sign < 0) * (-(NEW.status = 'verified')),
         n.unfinished + (s.sign < 0) * (-(NEW.status IN ('pending', 'copied'))),
         n.failed + (s.sign < 0) * (-(NEW.status = 'failed')),
         n.removed + (s.sign < 0) * (-(NEW.status = 'removed')),
         s.sign, s.sign * f.size
    FROM files f, (SELECT -1 AS sign UNION ALL SELECT 1) s,
         (SELECT count(*) FILTER (WHERE status = 'verified') AS verified,
                 count(*) FILTER (WHERE status IN ('pending', 'copied')) AS unfinished,
                 count(*) FILTER (WHERE status = 'failed') AS failed,
                 count(*) FILTER (WHERE status = 'removed') AS removed
            FROM copies WHERE file_id = NEW.file_id) n
   WHERE f.id = NEW.file_id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT event_id, card_id, OLD.location_id, OLD.status, -1, -size FROM files WHERE id = OLD.file_id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT event_id, card_id, NEW.location_id, NEW.status, 1, size FROM files WHERE id = NEW.file_id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS copies_tally_delete AFTER DELETE ON copies
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT f.event_id, f.card_id, f.card_label,
         n.verified + (s.sign < 0) * ((OLD.status = 'verified')),
         n.unfinished + (s.sign < 0) * ((OLD.status IN ('pending', 'copied'))),
         n.failed + (s.sign < 0) * ((OLD.status = 'failed')),
         n.removed + (s.sign < 0) * ((OLD.status = 'removed')),
         s.sign, s.sign * f.size
    FROM files f, (SELECT -1 AS sign UNION ALL SELECT 1) s,
         (SELECT count(*) FILTER (WHERE status = 'verified') AS verified,
                 count(*) FILTER (WHERE status IN ('pending', 'copied')) AS unfinished,
                 count(*) FILTER (WHERE status = 'failed') AS failed,
                 count(*) FILTER (WHERE status = 'removed') AS removed
            FROM copies WHERE file_id = OLD.file_id) n
   WHERE f.id = OLD.file_id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT event_id, card_id, OLD.location_id, OLD.status, -1, -size FROM files WHERE id = OLD.file_id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS files_tally_insert AFTER INSERT ON files
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT NEW.event_id, NEW.card_id, NEW.card_label,
         count(*) FILTER (WHERE status = 'verified'),
         count(*) FILTER (WHERE status IN ('pending', 'copied')),
         count(*) FILTER (WHERE status = 'failed'),
         count(*) FILTER (WHERE status = 'removed'),
         1, NEW.size
    FROM copies WHERE file_id = NEW.id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS files_tally_update AFTER UPDATE OF id, event_id, card_id, card_label, size ON files
WHEN OLD.id IS NOT NEW.id OR OLD.event_id IS NOT NEW.event_id OR OLD.card_id IS NOT NEW.card_id
  OR OLD.card_label IS NOT NEW.card_label OR OLD.size IS NOT NEW.size
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT OLD.event_id, OLD.card_id, OLD.card_label,
         count(*) FILTER (WHERE status = 'verified'),
         count(*) FILTER (WHERE status IN ('pending', 'copied')),
         count(*) FILTER (WHERE status = 'failed'),
         count(*) FILTER (WHERE status = 'removed'),
         -1, -OLD.size
    FROM copies WHERE file_id = OLD.id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT NEW.event_id, NEW.card_id, NEW.card_label,
         count(*) FILTER (WHERE status = 'verified'),
         count(*) FILTER (WHERE status IN ('pending', 'copied')),
         count(*) FILTER (WHERE status = 'failed'),
         count(*) FILTER (WHERE status = 'removed'),
         1, NEW.size
    FROM copies WHERE file_id = NEW.id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT OLD.event_id, OLD.card_id, location_id, status, -1, -OLD.size FROM copies WHERE file_id = OLD.id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT NEW.event_id, NEW.card_id, location_id, status, 1, NEW.size FROM copies WHERE file_id = NEW.id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS files_tally_delete AFTER DELETE ON files
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT OLD.event_id, OLD.card_id, OLD.card_label,
         count(*) FILTER (WHERE status = 'verified'),
         count(*) FILTER (WHERE status IN ('pending', 'copied')),
         count(*) FILTER (WHERE status = 'failed'),
         count(*) FILTER (WHERE status = 'removed'),
         -1, -OLD.size
    FROM copies WHERE file_id = OLD.id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS events_tally_delete AFTER DELETE ON events
BEGIN
  DELETE FROM file_tallies WHERE event_id = OLD.id;
  DELETE FROM copy_tallies WHERE event_id = OLD.id;
END;
