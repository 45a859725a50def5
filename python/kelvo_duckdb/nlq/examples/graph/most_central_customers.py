c = Customer.ref()
score = Float.ref()
result = where(referrals.pagerank()(c, score)).select(c.name, score.alias("pagerank")).to_dict()
