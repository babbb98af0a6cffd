"""placeholder"""
def _r(flow, parser): pass
project_inst = data_inst = cate_data_inst = bins_inst = filter_inst = model_inst = card_inst = report_inst = modify_inst = reject_infer_inst = _r
