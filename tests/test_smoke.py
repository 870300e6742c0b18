def test_shipped_configuration_is_read(proc_conf):
    assert proc_conf.get_epoch() == 20
    assert proc_conf.get_varnelo_version().endswith("1.0.0")


def test_fresh_interpreter_imports_the_tree(install_tree):
    result = install_tree.run(
        """
        from src.preprocessor import proc_conf
        report(proc_conf.get_database())
        """
    )
    assert result.report == "tpcds_1t"
