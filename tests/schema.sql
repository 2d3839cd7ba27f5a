-- The web application's tables as the loader relies on them. The loader
-- creates no table; the test bed and the demo load this file into a
-- throwaway server.
CREATE TABLE suricata_config (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  batch_size INT NULL,
  alert_flush_time INT NULL,
  created_at TIMESTAMP NULL,
  updated_at TIMESTAMP NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE suricata_scan (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  current_eve_log VARCHAR(255) NULL,
  created_at TIMESTAMP NULL,
  updated_at TIMESTAMP NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE suricata_json (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  path VARCHAR(255) NOT NULL,
  is_scanning TINYINT(1) NOT NULL DEFAULT 0,
  created_at DATETIME(6) NULL,
  updated_at DATETIME(6) NULL,
  KEY suricata_json_path_index (path)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE suricata_data (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  json_id BIGINT NOT NULL,
  interface VARCHAR(255) NULL,
  timestamp DATETIME(6) NULL,
  flow_id BIGINT NULL,
  event_type VARCHAR(255) NULL,
  src_ip VARCHAR(255) NULL,
  src_port INT NULL,
  dest_ip VARCHAR(255) NULL,
  dest_port INT NULL,
  protocol VARCHAR(255) NULL,
  signature_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  raw_json LONGTEXT NOT NULL,
  created_at DATETIME(6) NULL,
  updated_at DATETIME(6) NULL,
  KEY suricata_data_json_id_index (json_id),
  KEY suricata_data_timestamp_index (timestamp)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE suricata_alert (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  signature_id BIGINT UNSIGNED NOT NULL,
  signature_name VARCHAR(512) NULL,
  category VARCHAR(255) NULL,
  severity BIGINT NULL,
  count BIGINT NOT NULL DEFAULT 0,
  last_seen DATETIME(6) NULL,
  created_at DATETIME(6) NULL,
  updated_at DATETIME(6) NULL,
  UNIQUE KEY suricata_alert_signature_id_unique (signature_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
