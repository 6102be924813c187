#include "scanner/tokenizer/vocabulary.h"

#include <initializer_list>

namespace tessaro_lib::scanner::tokenizer {

const DocumentKeywordVocabulary& document_keyword_vocabulary() {
  static const DocumentKeywordVocabulary v = [] {
    DocumentKeywordVocabulary d;
    auto group = [&](std::unordered_set<std::string>& set, int g, std::initializer_list<const char*> words) {
      for (const char* w : words) {
        set.insert(w);
        d.all_keywords.insert(w);
        d.keyword_group[w] = g;  // a later group wins (预算 is a type and a topic)
      }
    };
    group(d.doc_types, 0,
          {"方案", "投标方案", "标书", "合同", "协议", "报价单", "预算", "报表", "分析报告", "总结", "年度总结", "周报",
           "月报", "汇报", "工作汇报", "演示文稿", "会议纪要", "通知", "公告", "邮件", "简历", "培训材料", "制度", "流程",
           "规范", "说明文档"});
    group(d.periods, 1,
          {"2023年", "2024年", "2025年", "2026年", "2025Q1", "2025Q2", "2025Q3", "2025Q4", "1月", "2月", "3月", "4月",
           "5月", "6月", "7月", "8月", "9月", "10月", "11月", "12月", "近一周", "近一月", "近三月", "最新", "历史"});
    group(d.topics, 2,
          {"项目", "项目管理", "项目计划", "项目总结", "需求分析", "技术方案", "实施方案", "客户", "甲方", "乙方", "投标",
           "招标", "报价", "合同签署", "采购", "产品需求", "PRD", "UI设计", "开发文档", "测试报告", "版本发布", "会议",
           "培训", "招聘", "绩效", "制度文件", "财务", "预算", "报销", "成本", "利润", "重要", "紧急", "待处理", "已完成",
           "归档"});
    return d;
  }();
  return v;
}

}  // namespace tessaro_lib::scanner::tokenizer
