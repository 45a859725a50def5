-- The engine's own cases read this beside the example catalog: shops, and the sales of three
-- concepts over one shape whose tables hold no row, one row, and rows for one shop nearly alone.
CREATE TABLE shop (id BIGINT PRIMARY KEY, name VARCHAR, target BIGINT);
INSERT INTO shop VALUES (1, 'North', 10), (2, 'South', 3), (3, 'East', NULL);

CREATE TABLE sale_none (id BIGINT PRIMARY KEY, shop_id BIGINT, amount BIGINT);
CREATE TABLE sale_one (id BIGINT PRIMARY KEY, shop_id BIGINT, amount BIGINT);
INSERT INTO sale_one VALUES (1, 2, 5);
CREATE TABLE sale_skew (id BIGINT PRIMARY KEY, shop_id BIGINT, amount BIGINT);
INSERT INTO sale_skew VALUES (1, 1, 1), (2, 1, 2), (3, 1, 3), (4, 1, 4), (5, 1, NULL), (6, 1, 2), (7, 3, 1);

-- Visits name their shop in a column that is never unknown.
CREATE TABLE visit (id BIGINT PRIMARY KEY, shop_id BIGINT NOT NULL, amount BIGINT);
INSERT INTO visit VALUES (1, 1, 5), (2, 1, 6), (3, 2, 1);
