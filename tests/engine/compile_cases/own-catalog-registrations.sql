-- The registrations of own-catalog.sql's concepts, in the library's phase order.
SELECT vesk_register_concept(a0, a1, a2, a3) FROM (VALUES
  ('Shop', 'shop', 'id', ''), ('SaleNone', 'sale_none', 'id', ''), ('SaleOne', 'sale_one', 'id', ''),
  ('SaleSkew', 'sale_skew', 'id', '')) AS t(a0, a1, a2, a3);
SELECT vesk_register_property(a0, a1, a2) FROM (VALUES
  ('Shop', 'id', 'id'), ('Shop', 'name', 'name'), ('Shop', 'target', 'target'),
  ('SaleNone', 'id', 'id'), ('SaleNone', 'amount', 'amount'),
  ('SaleOne', 'id', 'id'), ('SaleOne', 'amount', 'amount'),
  ('SaleSkew', 'id', 'id'), ('SaleSkew', 'amount', 'amount')) AS t(a0, a1, a2);
SELECT vesk_register_relationship(a0, a1, a2, a3) FROM (VALUES
  ('SaleNone', 'shop', 'Shop', 'FK:shop_id'), ('SaleOne', 'shop', 'Shop', 'FK:shop_id'),
  ('SaleSkew', 'shop', 'Shop', 'FK:shop_id')) AS t(a0, a1, a2, a3);
SELECT vesk_register_fk('sale_none', 'shop_id', 'shop', 'id', (SELECT count(*) FROM "sale_none" AS c WHERE c."shop_id" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "shop" AS p WHERE p."id" = c."shop_id")), (SELECT bool_and("notnull") FROM pragma_table_info('"sale_none"') WHERE name = 'shop_id'));
SELECT vesk_register_fk('sale_one', 'shop_id', 'shop', 'id', (SELECT count(*) FROM "sale_one" AS c WHERE c."shop_id" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "shop" AS p WHERE p."id" = c."shop_id")), (SELECT bool_and("notnull") FROM pragma_table_info('"sale_one"') WHERE name = 'shop_id'));
SELECT vesk_register_fk('sale_skew', 'shop_id', 'shop', 'id', (SELECT count(*) FROM "sale_skew" AS c WHERE c."shop_id" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "shop" AS p WHERE p."id" = c."shop_id")), (SELECT bool_and("notnull") FROM pragma_table_info('"sale_skew"') WHERE name = 'shop_id'));
SELECT vesk_register_concept('Visit', 'visit', 'id', '');
SELECT vesk_register_property(a0, a1, a2) FROM (VALUES ('Visit', 'id', 'id'), ('Visit', 'amount', 'amount')) AS t(a0, a1, a2);
SELECT vesk_register_relationship('Visit', 'shop', 'Shop', 'FK:shop_id');
SELECT vesk_register_fk('visit', 'shop_id', 'shop', 'id', (SELECT count(*) FROM "visit" AS c WHERE c."shop_id" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "shop" AS p WHERE p."id" = c."shop_id")), (SELECT bool_and("notnull") FROM pragma_table_info('"visit"') WHERE name = 'shop_id'));
